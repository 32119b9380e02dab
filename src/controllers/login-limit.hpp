// Failed sign-ins counted in the store, by user name and by client address,
// so that every server process sees the same counts. Each attempt takes its
// place in both counts before its password is checked, in one step with the
// check of the limits, so that parallel attempts never check more passwords
// than the limits allow; past a limit within the window, the next attempts
// are refused (and not counted) until the window ends. A right password, or
// a check that could not be made, gives the place back. A store that does
// not answer refuses no sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

  // An attempt's place in both counts. Dropped before Failed() or
  // Succeeded() (the password could not be checked), it is given back.
  class Reservation {
   public:
    Reservation(Reservation&& o) noexcept;
    Reservation& operator=(Reservation&&) = delete;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    // A wrong password (or no such active account): the counts keep it.
    void Failed();
    // A right one: the name's count ends and the address's gets its one back.
    void Succeeded();

   private:
    friend class LoginLimit;
    Reservation(const LoginLimit& limit, Attempt attempt, bool counted);
    const LoginLimit* limit_;
    Attempt attempt_;
    bool counted_;  // the store took it (else it did not answer)
    bool open_ = true;
  };

  // The attempt's reservation, or how long it must wait (whole seconds, at
  // least 1) when a count is at its limit.
  std::variant<Reservation, std::chrono::seconds> Reserve(Attempt attempt) const;

 private:
  // The store did not answer: one line a minute at most, with a count.
  void store_silent() const;

  const middleware::AccessSettings& settings_;
  redis::Cache& cache_;
  mutable std::atomic<std::int64_t> last_line_{-1};
  mutable std::atomic<std::uint64_t> unchecked_{0};
};

}  // namespace controllers
