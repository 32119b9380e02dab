// What a backup's manifest says is read from the dump itself, and a manifest
// that does not hold together is refused before a restore touches anything.
#include <gtest/gtest.h>

#include <sstream>

#include "models/backup-model.hpp"

namespace {

// mariadb-dump's shape: one INSERT per row, line breaks inside values
// escaped, a table without rows, the binary log's position as a comment.
constexpr const char* kDump = R"(-- MariaDB dump 10.19
-- CHANGE MASTER TO MASTER_LOG_FILE='mysql-bin.000003', MASTER_LOG_POS=1074;
DROP TABLE IF EXISTS `tbl_admin`;
CREATE TABLE `tbl_admin` (
  `username` varchar(50) NOT NULL,
  PRIMARY KEY (`username`)
) ENGINE=InnoDB;
INSERT INTO `tbl_admin` VALUES ('ann','a\nINSERT INTO `tbl_admin` VALUES (\'x\');');
INSERT INTO `tbl_admin` VALUES ('bob','');
CREATE TABLE `tbl_counter` (
  `nmcounter` varchar(100) NOT NULL
) ENGINE=InnoDB;
CREATE TABLE `tbl_history_head` (
  `id` tinyint(4) NOT NULL
) ENGINE=InnoDB;
INSERT INTO `tbl_history_head` VALUES (1,42,'5be1000000000000000000000000000000000000000000000000000000000abc');
CREATE TABLE `tbl_schema_migrations` (
  `version` int(11) NOT NULL
) ENGINE=InnoDB;
INSERT INTO `tbl_schema_migrations` VALUES (1,'0001-history-and-access-version','2026-01-01 00:00:00.000000');
INSERT INTO `tbl_schema_migrations` VALUES (2,'0002-next','2026-02-01 00:00:00.000000');
)";

// The first row of tbl_admin holds the text of another INSERT, but its line break is escaped, so
// the line never starts there and the table counts 2 rows, not 3. tbl_counter has a CREATE TABLE
// and no INSERT, and must still be listed with 0.
TEST(Backup, TheDumpGivesEachTablesRowsTheHeadTheVersionAndTheLogPosition) {
  std::istringstream in(kDump);
  const auto facts = models::ReadDump(in);
  const std::map<std::string, std::int64_t> rows{
      {"tbl_admin", 2}, {"tbl_counter", 0}, {"tbl_history_head", 1}, {"tbl_schema_migrations", 2}};
  EXPECT_EQ(facts.rows, rows);
  // The head joins the second and third values of the tbl_history_head row with a colon:
  // (1,42,'5be1...') gives "42:5be1...".
  EXPECT_EQ(facts.head, "42:5be1000000000000000000000000000000000000000000000000000000000abc");
  EXPECT_EQ(facts.schema_version, 2);
  ASSERT_TRUE(facts.binlog);
  EXPECT_EQ(facts.binlog->file, "mysql-bin.000003");
  EXPECT_EQ(facts.binlog->position, 1074);

  // A dump without the head table, the migrations table and the log comment is still read: head
  // and binlog stay empty and the version is 0.
  std::istringstream headless("CREATE TABLE `tbl_admin` (\n) ENGINE=InnoDB;\n");
  const auto none = models::ReadDump(headless);
  EXPECT_FALSE(none.head);
  EXPECT_FALSE(none.binlog);
  EXPECT_EQ(none.schema_version, 0);
}

// The head's hash is all 'a' and the file's checksum all 'b', so a refusal case can replace the 64
// b's without touching the head.
models::Manifest sample() {
  return {.taken_at = "2026-01-02T03:04:05Z",
          .database = "vexo4d",
          .schema_version = 1,
          .head = "3:" + std::string(64, 'a'),
          .rows = {{"tbl_admin", 2}, {"tbl_history", 3}},
          .binlog = models::BinlogAt{.file = "mysql-bin.000001", .position = 77},
          .files = {{"database.sql", {.sha256 = std::string(64, 'b'), .bytes = 9}}}};
}

TEST(Backup, AManifestReadsBackAsWritten) {
  std::string why;
  const auto back = models::ReadManifest(models::ManifestText(sample()), why);
  ASSERT_TRUE(back) << why;
  // Writing the manifest that was read back and comparing the two texts covers its fields in one
  // check.
  EXPECT_EQ(models::ManifestText(*back), models::ManifestText(sample()));
  auto without_log = sample();
  without_log.binlog.reset();
  const auto plain = models::ReadManifest(models::ManifestText(without_log), why);
  ASSERT_TRUE(plain) << why;
  EXPECT_FALSE(plain->binlog);
}

TEST(Backup, AManifestThatDoesNotHoldTogetherIsRefused) {
  const std::string good = models::ManifestText(sample());
  // Each bad manifest is the good text with the first match of `from` replaced. The check on `at`
  // makes a case fail when the written form no longer holds its pattern, spacing included.
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The reasons are compared word for word. A version of -1 is reported like an absent one, and
  // names that could reach into SQL or out of the backup's folder are refused as entries.
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"{", "it is not JSON"},
      {with("\"head\"", "\"tail\""), "no head"},
      {with("\"schema_version\": 1", "\"schema_version\": -1"), "no schema_version"},
      {with("\"tbl_admin\"", "\"tbl_admin`; DROP\""),
       "rows: an entry that is not a table and its count"},
      {with("\"database.sql\"", "\"../database.sql\""),
       "files: a name that is not a file of the folder"},
      {with(std::string(64, 'b'), "bb"), "files: database.sql has no sha256 and bytes"},
      {with("\"database.sql\": {", "\"x\": 1, \"database.sql\": {"),
       "files: x has no sha256 and bytes"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(models::ReadManifest(c.text, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace
