#include "models/reads-by-name.hpp"

#include <utility>

namespace models {

struct ReadsByName::Waiter {
  bool lead = false;  // handed the next read of its name
  std::optional<Found> found;
  std::condition_variable wake;
};

ReadsByName::Found ReadsByName::Read(const std::string& name, const std::function<Found()>& read) {
  Waiter mine;
  std::unique_lock lock(mu_);
  if (auto [it, first] = waiting_.try_emplace(name); !first) {
    it->second.push_back(&mine);
    mine.wake.wait(lock, [&] { return mine.found || mine.lead; });
    if (mine.found) return std::move(*mine.found);
  }
  // This caller reads for those waiting now (itself among them when it was
  // handed the lead); whoever arrives from here on waits for the next read.
  std::vector<Waiter*> round = std::exchange(waiting_[name], {});
  lock.unlock();
  Found found = read();
  lock.lock();
  auto& next = waiting_[name];
  if (next.empty()) {
    waiting_.erase(name);
  } else {
    next.front()->lead = true;
    next.front()->wake.notify_one();
  }
  // Under the lock: a waiter leaves (and its Waiter ends) only once it is
  // released.
  for (Waiter* w : round) {
    if (w == &mine) continue;
    w->found = found;
    w->wake.notify_one();
  }
  return found;
}

std::size_t ReadsByName::Waiting(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = waiting_.find(name);
  return it == waiting_.end() ? 0 : it->second.size();
}

}  // namespace models
