// The end of the store closes the cache store's connections, against a
// redis-server of the test's own: every connection of the process goes, a
// deletion still kept is tried once more first, and later operations fail at
// once without connecting again.
#include <gtest/gtest.h>
#include <hiredis.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/abort.hpp"
#include "own_redis.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "test_store.hpp"

namespace {

using teststore::Ok;

using namespace std::chrono_literals;

// Clients connected besides the test's own.
int others(redisContext* c) {
  const std::string list = reply_text(c, "CLIENT LIST");
  int lines = 0;
  for (char ch : list) lines += ch == '\n';
  return lines - 1;
}

TEST(StoreEnd, ClosesEveryRedisConnectionAfterALastTryOfKeptDeletions) {
  OwnRedis store;
  if (store.pid <= 0) GTEST_SKIP() << "redis-server could not be started";
  const UsingOwnRedis use(store);
  redisContext* c = use.c;
  ASSERT_TRUE(c != nullptr && c->err == 0);

  std::optional<store::Runtime> owner;
  owner.emplace(use.store());
  const auto cache = [&]() -> redis::Cache& { return *owner->cache; };
  Ok(redis::SetRedis(cache(), "test_close", "cached", 0s));
  // Reads until one is answered locally: the invalidation connection is up.
  for (int i = 0; i < 1000; ++i) {
    const auto before = redis::GetRedisReadCounts(cache()).local;
    ASSERT_TRUE(redis::GetRedis(cache(), "test_close").found);
    if (redis::GetRedisReadCounts(cache()).local > before) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(others(c), 2);  // a kept link and the invalidation connection

  reply_text(c, "CONFIG SET requirepass locked");
  reply_text(c, "CLIENT KILL TYPE normal SKIPME yes");
  EXPECT_EQ(redis::DeleteRedis(cache(), "test_close"), 0);
  EXPECT_EQ(reply_text(c, "EXISTS test_close"), "1");
  freeReplyObject(redisCommand(c, "CONFIG SET requirepass %b", "", std::size_t{0}));

  owner.reset();
  EXPECT_EQ(reply_text(c, "EXISTS test_close"), "0");
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = others(c) == 0;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
