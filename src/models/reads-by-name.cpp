#include "models/reads-by-name.hpp"

#include <utility>
#include <vector>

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
  std::erase(round, &mine);
  lock.unlock();
  std::optional<Found> found;
  try {
    found.emplace(read());
  } catch (...) {
    // No answer for them: those this read was for make the next one.
    lock.lock();
    auto& next = waiting_[name];
    next.insert(next.begin(), round.begin(), round.end());
    hand_on_locked(name);
    throw;
  }
  lock.lock();
  hand_on_locked(name);
  // Under the lock: a waiter leaves (and its Waiter ends) only once it is
  // released.
  for (Waiter* w : round) {
    w->found = *found;
    w->wake.notify_one();
  }
  return std::move(*found);
}

void ReadsByName::hand_on_locked(const std::string& name) {
  const auto it = waiting_.find(name);
  if (it->second.empty()) {
    waiting_.erase(it);
    return;
  }
  it->second.front()->lead = true;
  it->second.front()->wake.notify_one();
}

std::size_t ReadsByName::Waiting(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = waiting_.find(name);
  return it == waiting_.end() ? 0 : it->second.size();
}

}  // namespace models
