// The web runtime owns the layer's threads and state: it can be built, used
// and ended again in one process, leaving no thread behind, and two may live
// at once, each with state of its own.
#include "web/runtime.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/abort.hpp"
#include "web/app.hpp"
#include "web/prefix.hpp"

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

constexpr web::RuntimeSettings kSmall{.store = {.usual = 2, .most = 4},
                                      .disk = {.usual = 1, .most = 2}};
// Workers, each pool's watch, the log clock and the monitor's sampler.
constexpr std::size_t kThreads = 4 + 2 + 1 + 2 + 1;

std::thread::id ran_on(web::WorkerPool& pool) {
  std::promise<std::thread::id> ran;
  pool.run([&ran] { ran.set_value(std::this_thread::get_id()); });
  auto on = ran.get_future();
  EXPECT_EQ(on.wait_for(10s), std::future_status::ready);
  return on.get();
}

// The memo a handler of `web`'s chain reaches through its request.
web::PrefixMemo* memo_reached(web::Runtime& web, std::string_view name) {
  web::PrefixMemo* reached = nullptr;
  web::App app{{{{"POST"}, "/memo", {}, [&](web::Context& c) {
                   reached = &web::prefix_memo(c, name);
                   web::reply(c, 200, "", "");
                 }}}};
  web::Context c;
  c.method = "POST";
  c.path = c.target = "/memo";
  testing::internal::CaptureStderr();  // the request's log line
  web::handle(web, app, c);
  testing::internal::GetCapturedStderr();
  return reached;
}

TEST(Runtime, TwoLiveAtOnceEachWithItsOwnStateAndBothEndTheirThreads) {
  const std::size_t before = threads_now();
  for (int round = 0; round < 2; ++round) {
    web::Runtime first(kSmall);
    web::Runtime second(kSmall);
    EXPECT_EQ(threads_now(), before + 2 * kThreads);

    for (web::Runtime* web : {&first, &second}) {
      for (const web::Pool pool : {web::Pool::Store, web::Pool::Disk}) {
        EXPECT_NE(ran_on(web->pool(pool)), std::this_thread::get_id());
      }
      EXPECT_EQ(web->clock.text().size(), 8u);
    }
    // Each request carries its own runtime's memos; none is left from the
    // round before.
    web::PrefixMemo* memo = memo_reached(first, "LIST_A");
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->entry, nullptr);
    memo->entry = std::make_shared<const web::PrefixMemo::Entry>();
    EXPECT_EQ(memo_reached(first, "LIST_A"), memo);
    EXPECT_NE(memo_reached(first, "LIST_B"), memo);
    web::PrefixMemo* other = memo_reached(second, "LIST_A");
    EXPECT_NE(other, memo);
    EXPECT_EQ(other->entry, nullptr);
    EXPECT_EQ(first.monitor.answered.load(), 3u);
    EXPECT_EQ(second.monitor.answered.load(), 1u);
  }
  EXPECT_EQ(threads_settled_to(before), before);
  // A request that was not run through a chain carries no memos.
  EXPECT_THROW(web::prefix_memo(web::Context{}, "LIST_A"), base::Abort);
}

}  // namespace
