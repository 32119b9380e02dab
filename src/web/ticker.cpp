/*
 * Calls a function on its own thread at set deadlines, with a wait that the destructor can cut
 * short.
 */
#include "web/ticker.hpp"

#include <algorithm>
#include <utility>

namespace web {

Ticker::Ticker(std::chrono::milliseconds period, std::function<void()> tick) {
  thread = std::thread([this, period, tick = std::move(tick)] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    std::unique_lock lock(mu);
    for (;;) {
      // With a 5 ms period, a tick that takes 12 ms makes the next one due at once.
      next = std::max(next + period, Clock::now());
      if (wake.wait_until(lock, next, [this] { return stopping; })) return;
      lock.unlock();
      tick();
      lock.lock();
    }
  });
}

Ticker::~Ticker() {
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  wake.notify_all();
  thread.join();
}

}  // namespace web
