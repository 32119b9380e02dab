// The one exception type of this system: it ends the request it is thrown in
// with its text. Every layer may throw it; only the HTTP layer's recovery
// stage catches it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace base {

// Ends the request it is thrown in. Caught only by the recovery stage, which
// answers `status` (500 unless the HTTP layer chose another) with `text` as a
// plain-text body.
struct Abort {
  std::string text;
  int status = 500;
  // Extra headers for the error reply (the 405's Allow header).
  std::vector<std::pair<std::string, std::string>> headers{};
};

[[noreturn]] void abort_request(std::string text, int status = 500);

}  // namespace base
