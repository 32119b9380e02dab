-- The first schema of this system: its five tables, as databases made before
-- the history and the migrations hold them (kept for the migration tests).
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
