// The one exception type of this system, for what no caller expects: it
// ends the request it is thrown in with its text, and the HTTP layer's
// recovery stage (web/app.cpp) answers it. Who throws it: the HTTP layer for
// its own refusals; the helpers and the guard for what they cannot read (a
// cipher text, a token claim); a library or the system failing where nothing can
// go on (HMAC signing, an MD5 digest, the random source of a bulk run); a
// broken invariant (the built-in key table, a job for a stopped worker pool,
// a split reply or a prefix memo misused); and the store's column readers
// (db::text, db::integer) for a row the schema forbids. Store operations and
// models return their failures as values (store/outcome.hpp); a model still
// ends the request through what it calls in the cases above (a row the
// schema forbids, the random source). A failure a caller can get past is a
// value, not this: a failed store operation or change reaches the handler
// (or the guard) as a value and is answered there (helpers::ReplyFault), and
// a compression the library could not make leaves the body plain
// (base::deflate_all, web::compress_reply). The recovery stage answers
// a standard exception from a library (std::bad_alloc) as a 500 too. Who
// catches it besides the recovery stage: vexo4d-admin (tools/admin.cpp:
// printed, exit status).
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
