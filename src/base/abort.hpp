// The one exception type of this system: it ends the request it is thrown in
// with its text, and the HTTP layer's recovery stage (web/app.cpp) answers it.
// Who throws it: the HTTP layer for its own refusals; helpers::EndWith, the
// one place the app ends a request for a failed store operation or change
// (the handlers call it with the failure their model gave back; the access
// guard with the facts it could not read); the helpers and the guard for
// what they cannot read (a cipher text, a token claim, a signing failure);
// and the store's column readers (db::text, db::integer) for a row the schema
// forbids. Store operations and models never throw it: their failures are
// values (store/outcome.hpp). Who catches it besides the recovery stage:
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
