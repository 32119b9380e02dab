// What a store operation did, as a value: its result, or why there is none.
// Expected outcomes are values of the result itself (no row, no key, a
// duplicate key on a write, a fill not stored); a Fault says the store did
// not do it. Nothing here ends a request: whoever answers turns a Fault into
// its reply.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace store {

struct Fault {
  enum class Kind {
    refused,    // the server refused the statement or command (its text)
    broken,     // the link failed or the server is out of reach
    timed_out,  // no answer, or no free link, within the time limit
    closed,     // the store is closing
  };
  Kind kind = Kind::broken;
  std::string text;   // the server's or the client's text, as a failed request shows it
  unsigned code = 0;  // the database client's error number, when it gave one
};

// Nothing to give back but that it was done.
struct Done {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: a value is a result
  Result(Fault fault) : v_(std::move(fault)) {}  // NOLINT: so is a fault

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const Fault& fault() const { return std::get<1>(v_); }

 private:
  std::variant<T, Fault> v_;
};

}  // namespace store
