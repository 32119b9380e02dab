// vexo4d-admin backup and restore: a dump by MariaDB's own tool with a
// manifest that proves what it holds, and its restore into an empty database,
// checked against that manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "store/runtime.hpp"

namespace tools {

// Writes DIR/database.sql (mariadb-dump, one snapshot) and DIR/manifest.json;
// DIR must be absent or empty. Exit status: 0 written, 1 refused or failed
// (the reason written), 2 could not run.
int Backup(const store::Settings& settings, const std::string& settings_fault,
           const std::string& dir);

// Checks every file against DIR/manifest.json, refuses a database that holds
// rows of this system, loads the dump (mariadb), then checks the restored
// history against the manifest's head (and `expect`, a head published since
// the backup, when given) and every table's rows against its counts. Exit
// status: 0 restored and proven, 1 refused or not proven, 2 could not run.
int Restore(const store::Settings& settings, const std::string& settings_fault,
            const std::string& dir,
            const std::optional<std::pair<std::int64_t, std::string>>& expect);

}  // namespace tools
