// A dump's facts, the manifest, and the database's side of a restore.
#include "models/backup-model.hpp"

#include <openssl/evp.h>
#include <simdjson.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <regex>

#include "base/json.hpp"

namespace models {
namespace {

// The tables that hold the system's data; a migrated empty database holds
// rows only in its bookkeeping (the history's head at 0, the access version,
// the migrations).
constexpr std::array<std::string_view, 6> kDataTables{
    "tbl_admin",          "tbl_admingroup",       "tbl_counter",
    "tbl_trx_vexo4d_day", "tbl_trx_vexo4d_night", "tbl_history"};

// Both prefixes end in the opening backquote, so that the table's name starts right after them.
constexpr std::string_view kCreate = "CREATE TABLE `";
constexpr std::string_view kInsert = "INSERT INTO `";

// The table named right after `prefix` up to the closing backquote.
std::optional<std::string_view> table_after(std::string_view line, std::string_view prefix) {
  // For the line "CREATE TABLE `tbl_admin` (" and kCreate this gives "tbl_admin". The result is a
  // view into `line`, so it must be copied before the line is read over.
  if (!line.starts_with(prefix)) return std::nullopt;
  const auto rest = line.substr(prefix.size());
  const auto end = rest.find('`');
  if (end == std::string_view::npos) return std::nullopt;
  return rest.substr(0, end);
}

// The number must fill the whole text: "12" gives 12, while "", "12a" and a value beyond 64 bits
// give none.
std::optional<std::int64_t> whole(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Each byte gives two digits, the high half first: 0xaf becomes "af".
std::string hex(const unsigned char* bytes, unsigned n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// An identifier cannot be bound as a parameter, so it goes into the SQL text. Backquotes inside
// the name are not doubled; the name must hold none.
std::string quoted_name(std::string_view table) { return "`" + std::string(table) + "`"; }

// Does `table` exist in the connected database?
store::Result<bool> exists(db::Conn& conn, std::string_view table) {
  // Here the name is a value to compare with, so it can be bound. DATABASE() keeps a table of the
  // same name in another schema from counting.
  const auto rows = db::query(conn,
                              "SELECT COUNT(*) FROM information_schema.tables WHERE "
                              "table_schema = DATABASE() AND table_name = ?",
                              {table});
  if (!rows) return rows.fault();
  return !rows->empty() && db::integer(rows->front(), 0) > 0;
}

store::Result<std::int64_t> count(db::Conn& conn, std::string_view table) {
  const auto rows = db::query(conn, "SELECT COUNT(*) FROM " + quoted_name(table));
  if (!rows) return rows.fault();
  return rows->empty() ? 0 : db::integer(rows->front(), 0);
}

}  // namespace

bool PlainTableName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The ranges are compared directly, so the locale has no say in what counts as a letter. A
  // backquote is refused, which makes an accepted name fit for quoted_name.
  for (const char ch : name) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '_')) {
      return false;
    }
  }
  return true;
}

// Goes through the dump once, line by line, sorting each line by its prefix; a regex runs only on
// the few lines whose values are needed. The patterns are static, so they are compiled once.
DumpFacts ReadDump(std::istream& dump) {
  // Every line that starts a statement starts at a line's beginning, and the
  // dump escapes line breaks inside values, so a row's text never starts one.
  static const std::regex head_row(
      R"(^INSERT INTO `tbl_history_head` VALUES \(1,(\d+),'([0-9a-f]{64})'\);$)");
  static const std::regex version_row(R"(^INSERT INTO `tbl_schema_migrations` VALUES \((\d+),)");
  static const std::regex binlog_at(
      R"(^-- CHANGE MASTER TO MASTER_LOG_FILE='([^']+)', MASTER_LOG_POS=(\d+);)");
  DumpFacts out;
  std::string line;
  std::smatch m;
  while (std::getline(dump, line)) {
    if (const auto t = table_after(line, kCreate)) {
      // Lists the table with 0 rows, so that an empty one still appears in the facts. A count
      // already begun is left alone.
      out.rows.try_emplace(std::string(*t), 0);
    } else if (const auto t = table_after(line, kInsert)) {
      // Counts lines, not value lists: an INSERT carrying three rows would add only 1, which is
      // why the dump must have one INSERT per row.
      ++out.rows[std::string(*t)];
      // Only a row with id 1 and 64 lower-case hex digits is taken. A row (1,42,'<hash>') becomes
      // "42:<hash>".
      if (*t == "tbl_history_head" && std::regex_search(line, m, head_row)) {
        out.head = m[1].str() + ":" + m[2].str();
      } else if (*t == "tbl_schema_migrations" && std::regex_search(line, m, version_row)) {
        // Keeps the highest version whatever the order of the rows: 1, 3, 2 gives 3.
        if (const auto v = whole(m[1].str()); v && *v > out.schema_version) {
          out.schema_version = static_cast<int>(*v);
        }
      }
    } else if (line.starts_with("-- CHANGE MASTER TO") && std::regex_search(line, m, binlog_at)) {
      // A position too large for 64 bits becomes 0.
      out.binlog = BinlogAt{.file = m[1].str(), .position = whole(m[2].str()).value_or(0)};
    }
  }
  return out;
}

std::optional<FileDigest> DigestFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The unique_ptr frees the context on each of the early returns below.
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  FileDigest out;
  std::array<char, 1 << 16> buffer{};
  while (in) {
    in.read(buffer.data(), buffer.size());
    // The last read usually comes up short and sets the stream's fail state, yet its bytes are in
    // the buffer. A file of 100000 bytes arrives as 65536 and then 34464, and gcount lets the
    // second part be hashed before the loop ends.
    const auto got = in.gcount();
    if (got <= 0) break;
    out.bytes += static_cast<std::uint64_t>(got);
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
      return std::nullopt;
    }
  }
  // Tells a read error from the plain end of the file; without it the digest of a part would pass
  // for that of the whole.
  if (in.bad()) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &n) != 1) return std::nullopt;
  // SHA-256 gives 32 bytes, hence the 64 characters that ReadManifest asks for.
  out.sha256 = hex(digest.data(), n);
  return out;
}

// Both maps are walked in key order, so equal manifests give equal text. The field names must stay
// in step with ReadManifest.
std::string ManifestText(const Manifest& m) {
  using base::json::quote;
  std::string out = "{\n";
  out += "  \"taken_at\": " + quote(m.taken_at) + ",\n";
  out += "  \"database\": " + quote(m.database) + ",\n";
  out += "  \"schema_version\": " + std::to_string(m.schema_version) + ",\n";
  out += "  \"head\": " + quote(m.head) + ",\n";
  out += "  \"rows\": {";
  // The separator goes before each entry: a bare line break for the first, a comma and line break
  // for the later ones, so no comma trails.
  const char* sep = "\n";
  for (const auto& [table, n] : m.rows) {
    out += sep + std::string("    ") + quote(table) + ": " + std::to_string(n);
    sep = ",\n";
  }
  out += "\n  },\n";
  if (m.binlog) {
    out += "  \"binlog\": {\"file\": " + quote(m.binlog->file) +
           ", \"position\": " + std::to_string(m.binlog->position) + "},\n";
  } else {
    out += "  \"binlog\": null,\n";
  }
  out += "  \"files\": {";
  sep = "\n";
  for (const auto& [name, d] : m.files) {
    out += sep + std::string("    ") + quote(name) + ": {\"sha256\": " + quote(d.sha256) +
           ", \"bytes\": " + std::to_string(d.bytes) + "}";
    sep = ",\n";
  }
  out += "\n  }\n}\n";
  return out;
}

std::optional<Manifest> ReadManifest(std::string_view text, std::string& why) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // simdjson needs spare bytes after the text, so it is copied into a padded buffer. The strings
  // it hands out are views into the parser's memory, which is why each is copied into `m` before
  // returning.
  const simdjson::padded_string padded(text);
  const auto fail = [&why](std::string reason) -> std::optional<Manifest> {
    why = std::move(reason);
    return std::nullopt;
  };
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS) return fail("it is not JSON");
  Manifest m;
  std::string_view s;
  std::int64_t n = 0;
  simdjson::dom::object obj;
  if (doc["taken_at"].get(s) != simdjson::SUCCESS) return fail("no taken_at");
  m.taken_at = s;
  if (doc["database"].get(s) != simdjson::SUCCESS) return fail("no database");
  m.database = s;
  if (doc["schema_version"].get(n) != simdjson::SUCCESS || n < 0) {
    return fail("no schema_version");
  }
  m.schema_version = static_cast<int>(n);
  if (doc["head"].get(s) != simdjson::SUCCESS) return fail("no head");
  m.head = s;
  if (doc["rows"].get(obj) != simdjson::SUCCESS) return fail("no rows");
  for (const auto field : obj) {
    // A negative count is refused, so the -1 with which ReadRestored marks a missing table cannot
    // come from a manifest.
    if (!PlainTableName(field.key) || field.value.get(n) != simdjson::SUCCESS || n < 0) {
      return fail("rows: an entry that is not a table and its count");
    }
    m.rows[std::string(field.key)] = n;
  }
  simdjson::dom::element binlog;
  // An absent binlog and a null one both mean none; one that is present but incomplete fails the
  // whole manifest.
  if (doc["binlog"].get(binlog) == simdjson::SUCCESS && !binlog.is_null()) {
    BinlogAt at;
    if (binlog["file"].get(s) != simdjson::SUCCESS ||
        binlog["position"].get(at.position) != simdjson::SUCCESS) {
      return fail("binlog: no file and position");
    }
    at.file = s;
    m.binlog = std::move(at);
  }
  if (doc["files"].get(obj) != simdjson::SUCCESS) return fail("no files");
  for (const auto field : obj) {
    FileDigest d;
    std::int64_t bytes = 0;
    const std::string_view name = field.key;
    // A slash, "." or ".." could lead out of the backup's folder, so such names are refused.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") {
      return fail("files: a name that is not a file of the folder");
    }
    if (field.value["sha256"].get(s) != simdjson::SUCCESS || s.size() != 64 ||
        field.value["bytes"].get(bytes) != simdjson::SUCCESS || bytes < 0) {
      return fail("files: " + std::string(name) + " has no sha256 and bytes");
    }
    d.sha256 = s;
    d.bytes = static_cast<std::uint64_t>(bytes);
    m.files[std::string(name)] = std::move(d);
  }
  // With no file listed there would be no digest to check the backup against.
  if (m.files.empty()) return fail("it names no file");
  return m;
}

// An empty map means that none of the data tables holds a row.
store::Result<std::map<std::string, std::int64_t>> RowsHeld(db::Pool& pool) {
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  std::map<std::string, std::int64_t> out;
  for (const auto table : kDataTables) {
    const auto there = exists(*conn, table);
    if (!there) return there.fault();
    // A missing table is no failure, so a database that was never migrated can be asked too.
    if (!*there) continue;
    const auto n = count(*conn, table);
    if (!n) return n.fault();
    if (*n > 0) out[std::string(table)] = *n;
  }
  return out;
}

store::Result<Restored> ReadRestored(db::Pool& pool, const std::vector<std::string>& tables) {
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  Restored out;
  std::vector<std::string> present;
  for (const auto& table : tables) {
    const auto there = exists(*conn, table);
    if (!there) return there.fault();
    if (*there) {
      present.push_back(table);
    } else {
      // Sets a missing table apart from an empty one, which counts 0.
      out.rows[table] = -1;
    }
  }
  const auto versions = exists(*conn, "tbl_schema_migrations");
  if (!versions) return versions.fault();
  // The counts of one moment, as the dump's were.
  const auto snapshot = db::Transaction::Begin(*conn, db::Reads::Snapshot);
  if (!snapshot) return snapshot.fault();
  for (const auto& table : present) {
    // `snapshot` stays open until the function returns, so these counts and the version below see
    // the same state.
    const auto n = count(*conn, table);
    if (!n) return n.fault();
    out.rows[table] = *n;
  }
  if (*versions) {
    // MAX over an empty table is NULL, which COALESCE turns into 0.
    const auto rows =
        db::query(*conn, "SELECT COALESCE(MAX(version), 0) FROM tbl_schema_migrations");
    if (!rows) return rows.fault();
    if (!rows->empty()) out.schema_version = static_cast<int>(db::integer(rows->front(), 0));
  }
  return out;
}

}  // namespace models
