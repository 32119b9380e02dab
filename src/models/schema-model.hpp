// The schema's versions: the migrations built into the program (from
// db/migrations), the version a database is at (tbl_schema_migrations records
// each one applied), whether the server may start on it, and applying what a
// database lacks.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"

namespace models {

struct Migration {
  int version;            // 1, 2, ... in the order they apply
  std::string_view name;  // the file's name without ".sql", as "0001-history-and-access-version"
  std::string_view sql;   // its statements
};

// Every migration, in order (made by the build from db/migrations).
std::span<const Migration> Migrations();

// The version this program needs: its last migration's. The one place that
// says it.
int SchemaVersionNeeded();

// What a database holds: the versions recorded as applied, in order (none
// when it records none, or has no record table).
struct SchemaState {
  std::vector<int> applied;
  int at() const { return applied.empty() ? 0 : applied.back(); }
  // Known versions not applied, in order.
  std::vector<int> missing() const;
  // A version applied that this program does not know.
  bool newer() const { return at() > SchemaVersionNeeded(); }
};
store::Result<SchemaState> ReadSchemaState(db::Pool& pool);

// Why a server of this version may not serve a database in `state` (its
// fatal start line without the prefix), or empty when it may.
std::string SchemaStartFault(const SchemaState& state);

// The outcome of a migration run: the version the database is at after it,
// and whether it was newer than this program knows (then nothing was applied).
struct Migrated {
  std::vector<const Migration*> applied;
  int at = 0;
  bool newer = false;
};
// Applies each migration the database lacks, in order, one at a time across
// processes (a named lock), recording each once it ran; `applied` hears of
// each as it is recorded. A migration that fails stops the run: the fault
// names it, what ran before it stays (and is recorded), and a later run
// starts again from it.
store::Result<Migrated> Migrate(db::Pool& pool,
                                const std::function<void(const Migration&)>& applied = {});

}  // namespace models
