// The worker pool: requests queue behind the usual number of workers, and
// workers blocked for good never keep the queue from moving.
#include "web/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Workers, BlockedWorkersLetMoreRunAndTheNumberFallsBack) {
  web::WorkerPool pool({.usual = 2, .most = 8, .stall = 20ms});
  ASSERT_EQ(pool.allowed_now(), 2u);

  // Four jobs that block until released: twice the usual number.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i) {
    pool.run([&started, released] {
      ++started;
      released.wait();
    });
  }
  // A job queued behind them still runs while they are all blocked: five
  // workers ran at once (the queue is first in, first out).
  std::promise<void> ran;
  auto quick = ran.get_future();
  pool.run([&ran] { ran.set_value(); });
  ASSERT_EQ(quick.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(started.load(), 4);

  release.set_value();
  // With the queue empty the number falls back to the usual one.
  bool back = false;
  for (int i = 0; i < 3000 && !back; ++i) {
    back = pool.allowed_now() == 2u;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(back);
}

}  // namespace
