// What a backup holds and proves: the facts read from a dump made by
// mariadb-dump (one INSERT per row, --skip-extended-insert), so that they are
// those of the dump's own snapshot; the manifest that lists them with each
// file's SHA-256; and the database's side of a restore (is it empty, what it
// holds once restored).
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace models {

// Where the binary log stood at the dump's snapshot (--master-data=2), for
// replaying what came after it.
struct BinlogAt {
  std::string file;
  std::int64_t position = 0;
};

// A dump's facts: each table it creates with its rows, the history's head row
// ("SEQ:HASH"; none without one), the highest schema version recorded.
struct DumpFacts {
  std::map<std::string, std::int64_t> rows;
  std::optional<std::string> head;
  int schema_version = 0;
  std::optional<BinlogAt> binlog;
};
DumpFacts ReadDump(std::istream& dump);

// The lower-case hex SHA-256 of a file's bytes and its size; none when it
// cannot be read.
struct FileDigest {
  std::string sha256;
  std::uint64_t bytes = 0;
};
std::optional<FileDigest> DigestFile(const std::string& path);

// manifest.json.
struct Manifest {
  std::string taken_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ", when the dump began
  std::string database;  // the name it was taken from
  int schema_version = 0;
  std::string head;  // "SEQ:HASH"
  std::map<std::string, std::int64_t> rows;
  std::optional<BinlogAt> binlog;
  std::map<std::string, FileDigest> files;  // by name inside the backup's folder
};
std::string ManifestText(const Manifest& m);
// The manifest in `text`, or none with the reason in `why`.
std::optional<Manifest> ReadManifest(std::string_view text, std::string& why);

// A table name as the dump and the manifest may give it: letters, digits, "_".
bool PlainTableName(std::string_view name);

// The tables of this system that hold its data (not the one-row bookkeeping a
// migrated empty database holds), with their rows, where there are any.
store::Result<std::map<std::string, std::int64_t>> RowsHeld(db::Pool& pool);

// The rows of each of `tables` and the highest schema version recorded, read
// in one snapshot; a table that does not exist counts -1.
struct Restored {
  std::map<std::string, std::int64_t> rows;
  int schema_version = 0;
};
store::Result<Restored> ReadRestored(db::Pool& pool, const std::vector<std::string>& tables);

}  // namespace models
