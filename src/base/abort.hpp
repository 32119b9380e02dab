// The one exception type of this system: it ends the request it is thrown in
// with its text. Every layer may throw it. The HTTP layer's recovery stage
// (web/app.cpp) answers it. Some callers catch it on the way, to turn a
// statement the database refused into a value: the store's statements and
// batches (db_statements.cpp, db_batch.cpp; an unreachable database is
// thrown on), the existence check (database_model.cpp: false), the login
// stamps' batch (login-model.cpp: each waiting login gets the failure), main
// (a history baseline that cannot be written at start is logged), and
// vexo4d-admin (tools/admin.cpp: printed, exit status).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace base {

// Ends the request it is thrown in. The recovery stage answers `status` (500
// unless the HTTP layer chose another) with `text` as a plain-text body.
struct Abort {
  std::string text;
  int status = 500;
  // Extra headers for the error reply (the 405's Allow header).
  std::vector<std::pair<std::string, std::string>> headers{};
};

[[noreturn]] void abort_request(std::string text, int status = 500);

}  // namespace base
