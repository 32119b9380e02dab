// Failed sign-ins counted in the store, by user name and by client address,
// so that every server process sees the same counts: past a limit within the
// window, the next attempts are refused without looking at the password
// until the window ends. A store that does not answer refuses no sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "middleware/access.hpp"
#include "store/redis.hpp"

namespace controllers {

class LoginLimit {
 public:
  // `settings` and `cache` (where the counts are kept) must outlive it.
  LoginLimit(const middleware::AccessSettings& settings, redis::Cache& cache);

  // One attempt by `username` from `address`.
  struct Attempt {
    std::string name_key;
    std::string address_key;
  };
  Attempt For(std::string_view username, std::string_view address) const;

  // How long the attempt must wait (whole seconds, at least 1), or nothing
  // when it may go on.
  std::optional<std::chrono::seconds> Refused(const Attempt& a) const;
  // A wrong password (or no such active account): both counts grow.
  void Failed(const Attempt& a) const;
  // A right one: the name's count ends.
  void Succeeded(const Attempt& a) const;

 private:
  // The store did not answer: one line a minute at most, with a count.
  void store_silent() const;

  const middleware::AccessSettings& settings_;
  redis::Cache& cache_;
  mutable std::atomic<std::int64_t> last_line_{-1};
  mutable std::atomic<std::uint64_t> unchecked_{0};
};

}  // namespace controllers
