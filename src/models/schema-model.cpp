// The schema's versions, read and brought up to date.
#include "models/schema-model.hpp"

#include <algorithm>
#include <utility>

namespace models {
namespace {

// The primary key admits one row per version, so a migration can't be recorded twice. IF NOT
// EXISTS lets each run send this statement, whether or not the table is there.
constexpr std::string_view kRecordTable =
    "CREATE TABLE IF NOT EXISTS tbl_schema_migrations (\n"
    "  version    INT          NOT NULL,\n"
    "  name       VARCHAR(200) NOT NULL,\n"
    "  applied_at DATETIME(6)  NOT NULL,\n"
    "  PRIMARY KEY (version)\n"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci";
// Asked before the table is read, so a database that has never been migrated counts as version 0
// instead of failing on an unknown table.
constexpr std::string_view kHasRecord =
    "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE()"
    " AND table_name = 'tbl_schema_migrations'";
// The order matters: at() takes the last version as the highest, and missing() searches the list
// by halves.
constexpr std::string_view kApplied = "SELECT version FROM tbl_schema_migrations ORDER BY version";
constexpr std::string_view kRecord =
    "INSERT INTO tbl_schema_migrations (version, name, applied_at) VALUES (?, ?, "
    "UTC_TIMESTAMP(6))";
// Two runs at once would apply the same migration twice; the second waits.
constexpr std::string_view kLock = "SELECT GET_LOCK('vexo4d_schema_migrate', 600)";
constexpr std::string_view kUnlock = "SELECT RELEASE_LOCK('vexo4d_schema_migrate')";

store::Result<SchemaState> read_state(db::Conn& conn) {
  SchemaState state;
  const auto has = db::query(conn, kHasRecord);
  if (!has) return has.fault();
  if (has->empty() || db::integer(has->front(), 0) == 0) return state;
  const auto rows = db::query(conn, kApplied);
  if (!rows) return rows.fault();
  for (const auto& row : *rows) state.applied.push_back(static_cast<int>(db::integer(row, 0)));
  return state;
}

}  // namespace

// Relies on at least one migration being built in, since back() of an empty span is undefined.
int SchemaVersionNeeded() { return Migrations().back().version; }

// Looks up each known version by itself, so gaps are found too: with 1 to 4 known and {1, 3}
// applied it gives {2, 4}, although at() is 3.
std::vector<int> SchemaState::missing() const {
  std::vector<int> out;
  for (const auto& m : Migrations()) {
    if (!std::binary_search(applied.begin(), applied.end(), m.version)) out.push_back(m.version);
  }
  return out;
}

store::Result<SchemaState> ReadSchemaState(db::Pool& pool) {
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  return read_state(*conn);
}

// A newer database may lack nothing known here (1 to 5 applied, 4 needed), so missing() alone
// would let it pass.
std::string SchemaStartFault(const SchemaState& state) {
  const std::string needed = std::to_string(SchemaVersionNeeded());
  if (state.newer()) {
    return "the database's schema is at version " + std::to_string(state.at()) +
           ", newer than this server knows (" + needed +
           "): run the server that upgraded it, or restore the backup taken before the upgrade "
           "(vexo4d-admin restore)";
  }
  if (!state.missing().empty()) {
    return "the database's schema is at version " + std::to_string(state.at()) +
           ", this server needs version " + needed +
           ": back it up (vexo4d-admin backup DIR), then run vexo4d-admin migrate";
  }
  return {};
}

store::Result<Migrated> Migrate(db::Pool& pool,
                                const std::function<void(const Migration&)>& applied) {
  auto borrowed = db::acquire(pool);
  if (!borrowed) return borrowed.fault();
  db::Conn& conn = *borrowed;
  const auto locked = db::query(conn, kLock);
  if (!locked) return locked.fault();
  // GET_LOCK answers 1 when the lock is held, 0 when the wait ran out and NULL on an error; all
  // but 1 end the run here.
  if (locked->empty() || !locked->front()[0] || *locked->front()[0] != "1") {
    return store::Fault{store::Fault::Kind::timed_out,
                        "another migration run holds the lock for 600 seconds"};
  }
  // The lock is the link's: it ends with the link, and is handed back before
  // the link goes back to the pool.
  struct Unlock {
    // Declared after `borrowed`, so it is destroyed first on every return below. A broken link is
    // sent nothing.
    db::Conn& conn;
    ~Unlock() {
      if (!conn.broken) (void)db::query(conn, kUnlock);
    }
  } unlock{conn};

  const auto made = db::run_script(conn, kRecordTable);
  if (!made) return made.fault();
  // Read under the lock, so a run that waited sees what the run before it recorded.
  auto state = read_state(conn);
  if (!state) return state.fault();
  Migrated out;
  out.at = state->at();
  if (state->newer()) {
    out.newer = true;
    return out;
  }
  for (const int version : state->missing()) {
    // Version 3 sits at index 2: this holds only while versions count up from 1 without gaps.
    const Migration& m = Migrations()[static_cast<std::size_t>(version - 1)];
    if (const auto ran = db::run_script(conn, m.sql); !ran) {
      return store::Fault{ran.fault().kind, std::string(m.name) + ": " + ran.fault().text};
    }
    // Recorded only after its script succeeded, so a failed one still counts as missing next time.
    const auto recorded = db::exec(conn, kRecord, {std::int64_t{m.version}, m.name});
    if (!recorded) return recorded.fault();
    out.applied.push_back(&m);
    // Filling a gap must not lower the version: with {1, 3} applied, running 2 leaves it at 3.
    out.at = std::max(out.at, m.version);
    if (applied) applied(m);
  }
  return out;
}

}  // namespace models
