// The web runtime owns the layer's threads and state: it can be built, used
// and ended again in one process, leaving no thread behind, and only one
// lives at a time.
#include "web/runtime.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "web/prefix.hpp"
#include "web/request_log.hpp"
#include "web/workers.hpp"

namespace {

using namespace std::chrono_literals;

std::size_t threads_now() {
  std::size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (struct dirent* e = d != nullptr ? ::readdir(d) : nullptr) n += e->d_name[0] != '.';
  if (d != nullptr) ::closedir(d);
  return n;
}

// A joined thread leaves the task list a moment after join returns.
std::size_t threads_settled_to(std::size_t expected) {
  std::size_t n = threads_now();
  for (int i = 0; i < 100 && n != expected; ++i) {
    std::this_thread::sleep_for(10ms);
    n = threads_now();
  }
  return n;
}

TEST(Runtime, BuiltUsedAndEndedTwiceLeavesNoThread) {
  const std::size_t before = threads_now();
  for (int round = 0; round < 2; ++round) {
    web::Runtime runtime({.store = {.usual = 2, .most = 4}, .disk = {.usual = 1, .most = 2}});
    EXPECT_EQ(web::runtime(), &runtime);
    // Workers, each pool's watch, the log clock and the monitor's sampler.
    EXPECT_EQ(threads_now(), before + 4 + 2 + 1 + 2 + 1);
    EXPECT_THROW(web::Runtime second, std::logic_error);

    for (const web::Pool pool : {web::Pool::Store, web::Pool::Disk}) {
      std::promise<std::thread::id> ran;
      web::run_on_worker([&ran] { ran.set_value(std::this_thread::get_id()); }, pool);
      auto on = ran.get_future();
      ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
      EXPECT_NE(on.get(), std::this_thread::get_id());
    }
    // The memos are this runtime's: none is left from the round before.
    web::PrefixMemo& memo = web::prefix_memo("LIST_A");
    EXPECT_EQ(memo.entry, nullptr);
    memo.entry = std::make_shared<const web::PrefixMemo::Entry>();
    EXPECT_EQ(&web::prefix_memo("LIST_A"), &memo);
    EXPECT_NE(&web::prefix_memo("LIST_B"), &memo);
    EXPECT_EQ(web::log_clock().size(), 8u);
  }
  EXPECT_EQ(threads_settled_to(before), before);
  EXPECT_EQ(web::runtime(), nullptr);
  // Without a runtime the pools and memos are refused; the clock reads the time.
  EXPECT_THROW(web::run_on_worker([] {}), std::logic_error);
  EXPECT_THROW(web::prefix_memo("LIST_A"), std::logic_error);
  EXPECT_EQ(web::log_clock().size(), 8u);
}

}  // namespace
