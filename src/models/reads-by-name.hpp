// Reads of one name that arrive while one is in flight share the next one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/outcome.hpp"

namespace models {

// A read that arrives while one of its name is in flight waits for that one
// to end; then the first of those waiting makes one read for all of them.
// Each read starts after every caller it answers arrived, so no caller sees
// data older than its own arrival; reads of other names run side by side.
// Under a burst of one account's sign-ins the database answers one read per
// round instead of one per sign-in.
class ReadsByName {
 public:
  using Found = store::Result<std::optional<std::string>>;

  // What `read` gave, run now or by another caller of the same name on this
  // caller's behalf. What `read` throws reaches its own caller only; those it
  // was for make a read of their own.
  Found Read(const std::string& name, const std::function<Found()>& read);
  // How many callers wait for the next read of `name`.
  std::size_t Waiting(const std::string& name);

 private:
  struct Waiter;
  // The read of `name` ended: the first caller waiting for it, if any, makes
  // the next one.
  void hand_on_locked(const std::string& name);
  std::mutex mu_;
  // Per name with a read in flight: the callers that arrived since it started.
  std::unordered_map<std::string, std::vector<Waiter*>> waiting_;
};

}  // namespace models
