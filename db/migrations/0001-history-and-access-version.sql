-- Migration 1: from the first five tables (accounts, groups, counters, the
-- day and night draws) to the history of changes and the version of the
-- access facts. Every statement creates only what is missing, so this applies
-- to an empty database, to one holding the five tables with their rows, and
-- to one made before migrations were recorded with every table here; nothing
-- is dropped or rewritten.
--
-- Every column a reader takes as text has a non-NULL default, so rows that an
-- insert leaves partly filled still read back; only the draw tables' creation
-- and update times may be NULL. The unique keys refuse a second account,
-- group, counter, draw date or record identifier even when two requests pass
-- the existence check at the same moment.
--
-- The administrator date-times default to the zero date-time, which the
-- readers show as unset. MariaDB's default SQL mode accepts it; MySQL 8's
-- default mode (NO_ZERO_DATE, NO_ZERO_IN_DATE) does not, so there the session
-- or global sql_mode must leave those two out.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS tbl_admin (
  username        VARCHAR(50)  NOT NULL,
  password        VARCHAR(255) NOT NULL DEFAULT '',
  idadmin         VARCHAR(50)  NOT NULL DEFAULT '',
  name            VARCHAR(100) NOT NULL DEFAULT '',
  statuslogin     VARCHAR(20)  NOT NULL DEFAULT '',
  lastlogin       DATETIME     NOT NULL DEFAULT '0000-00-00 00:00:00',
  joindate        DATETIME     NOT NULL DEFAULT '0000-00-00 00:00:00',
  ipaddress       VARCHAR(100) NOT NULL DEFAULT '',
  timezone        VARCHAR(100) NOT NULL DEFAULT '',
  createadmin     VARCHAR(50)  NOT NULL DEFAULT '',
  createdateadmin DATETIME     NOT NULL DEFAULT '0000-00-00 00:00:00',
  updateadmin     VARCHAR(50)  NOT NULL DEFAULT '',
  updatedateadmin DATETIME     NOT NULL DEFAULT '0000-00-00 00:00:00',
  PRIMARY KEY (username),
  KEY idx_admin_lastlogin (lastlogin)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tbl_admingroup (
  idadmin        VARCHAR(50)   NOT NULL,
  ruleadmingroup VARCHAR(4000) NOT NULL DEFAULT '',
  PRIMARY KEY (idadmin)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per named counter; `counter` is the last value handed out. No
-- AUTO_INCREMENT column: the counter step reports its new value through
-- LAST_INSERT_ID(expr), which such a column would compete with.
CREATE TABLE IF NOT EXISTS tbl_counter (
  nmcounter VARCHAR(100) NOT NULL,
  counter   BIGINT       NOT NULL DEFAULT 0,
  PRIMARY KEY (nmcounter)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tbl_trx_vexo4d_day (
  idvexo4dday          BIGINT      NOT NULL,
  datevexo4dday        DATE        NOT NULL,
  prize1_vexo4dday     VARCHAR(50) NOT NULL DEFAULT '',
  prize2_vexo4dday     VARCHAR(50) NOT NULL DEFAULT '',
  prize3_vexo4dday     VARCHAR(50) NOT NULL DEFAULT '',
  create_vexo4dday     VARCHAR(50) NOT NULL DEFAULT '',
  createdate_vexo4dday DATETIME    NULL DEFAULT NULL,
  update_vexo4dday     VARCHAR(50) NOT NULL DEFAULT '',
  updatedate_vexo4dday DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (idvexo4dday),
  UNIQUE KEY uq_vexo4dday_date (datevexo4dday)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS tbl_trx_vexo4d_night (
  id_vexo4dnight         BIGINT      NOT NULL,
  date_vexo4dnight       DATE        NOT NULL,
  prize1_vexo4dnight     VARCHAR(50) NOT NULL DEFAULT '',
  prize2_vexo4dnight     VARCHAR(50) NOT NULL DEFAULT '',
  prize3_vexo4dnight     VARCHAR(50) NOT NULL DEFAULT '',
  create_vexo4dnight     VARCHAR(50) NOT NULL DEFAULT '',
  createdate_vexo4dnight DATETIME    NULL DEFAULT NULL,
  update_vexo4dnight     VARCHAR(50) NOT NULL DEFAULT '',
  updatedate_vexo4dnight DATETIME    NULL DEFAULT NULL,
  PRIMARY KEY (id_vexo4dnight),
  UNIQUE KEY uq_vexo4dnight_date (date_vexo4dnight)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The history of every change made through the server (README: "The
-- history"): one entry per change of a draw, an account or a rule group,
-- written in the change's own transaction. `seq` counts from 1 without gaps,
-- in commit order; `hash` chains each entry to the one before it. The values
-- columns hold JSON texts exactly as they were hashed (the text null before a
-- creation), hence the binary collation. Rows are only ever added.
CREATE TABLE IF NOT EXISTS tbl_history (
  seq           BIGINT       NOT NULL,
  changed_at    DATETIME(6)  NOT NULL,
  actor         VARCHAR(100) NOT NULL,
  kind          VARCHAR(10)  NOT NULL,
  record_key    VARCHAR(100) NOT NULL,
  action        VARCHAR(20)  NOT NULL,
  before_values LONGTEXT     CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  after_values  LONGTEXT     CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  hash          CHAR(64)     CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  PRIMARY KEY (seq),
  KEY idx_history_record (kind, record_key, seq)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The one-row head: the last entry's number and hash. Every change locks it
-- first, so that changes through any number of server processes form one
-- chain; it starts at 0 and the chain's fixed first value.
CREATE TABLE IF NOT EXISTS tbl_history_head (
  id   TINYINT  NOT NULL,
  seq  BIGINT   NOT NULL,
  hash CHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT IGNORE INTO tbl_history_head (id, seq, hash) VALUES (1, 0, REPEAT('0', 64));

-- The version of the accounts and groups: every change of either moves it in
-- the change's own transaction. A cached copy of the access facts carries the
-- version it was read at, so a copy older than the database is never used.
CREATE TABLE IF NOT EXISTS tbl_access_version (
  id      TINYINT NOT NULL,
  version BIGINT  NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT IGNORE INTO tbl_access_version (id, version) VALUES (1, 0);
