// Stores built, used and ended in one process, against the test MariaDB and
// a redis-server of the test's own: two live side by side, each with its own
// settings, and the end of one leaves the other working; a store's end
// closes its database links and joins every thread it started (pool cleaner,
// invalidation reader, deletion retrier). (What the end does to Redis links
// and kept deletions: redis_close_test.) Needs DB_HOST, DB_PORT, DB_USER,
// DB_PASS, DB_NAME; skipped without them.
#include <gtest/gtest.h>
#include <hiredis.h>
#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/abort.hpp"
#include "own_redis.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"
#include "test_store.hpp"

namespace {

using teststore::Ok;

using namespace std::chrono_literals;

int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Polls `done` for up to two seconds: a joined thread, or a closed link, may
// take a moment to leave the kernel's lists.
bool soon(auto done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// MariaDB sessions with this id, seen from a session of the test's own.
long long sessions(std::int64_t id) {
  MYSQL* h = mysql_init(nullptr);
  const auto env = [](const char* name) { return std::string(std::getenv(name)); };
  long long n = -1;
  if (mysql_real_connect(h, env("DB_HOST").c_str(), env("DB_USER").c_str(), env("DB_PASS").c_str(),
                         env("DB_NAME").c_str(), std::stoul(env("DB_PORT")), nullptr,
                         0) != nullptr &&
      mysql_query(h, ("SELECT COUNT(*) FROM information_schema.processlist WHERE id = " +
                      std::to_string(id))
                         .c_str()) == 0) {
    MYSQL_RES* res = mysql_store_result(h);
    MYSQL_ROW row = mysql_fetch_row(res);
    n = row != nullptr && row[0] != nullptr ? std::atoll(row[0]) : -1;
    mysql_free_result(res);
  }
  mysql_close(h);
  return n;
}

// A store with the test database and the given Redis.
store::Opened open_with(const redis::Settings& cache) {
  store::Settings s = teststore::Settings();
  s.cache = cache;
  return store::Open(s);
}

std::int64_t link_id(db::Pool& pool) {
  return db::integer(Ok(db::query(pool, "SELECT CONNECTION_ID()")).at(0), 0);
}

TEST(StoreOwner, BuiltUsedAndEndedTwiceLeavesNoThreadOrLink) {
  if (!testdb::Allow()) return;
  OwnRedis own;
  if (own.pid <= 0) GTEST_SKIP() << "redis-server could not be started";
  const UsingOwnRedis use(own);
  redisContext* c = use.c;
  ASSERT_TRUE(c != nullptr && c->err == 0);
  const int before = threads();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::int64_t link = 0, other_link = 0;
    {
      const store::Opened opened = open_with(use.settings);
      ASSERT_TRUE(opened.store) << opened.fault;
      const auto pool = [&]() -> db::Pool& { return *opened.store->database; };
      const auto cache = [&]() -> redis::Cache& { return *opened.store->cache; };
      link = link_id(pool());

      // Reads until one is answered locally: the invalidation reader is up.
      Ok(redis::SetRedis(cache(), "test_owner", "cached", 0s));
      bool local = false;
      for (int i = 0; i < 500 && !local; ++i) {
        const auto seen = redis::GetRedisReadCounts(cache()).local;
        EXPECT_TRUE(redis::GetRedis(cache(), "test_owner").found);
        local = redis::GetRedisReadCounts(cache()).local > seen;
        if (!local) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(local);
      {
        // A second store beside it, whose Redis is nowhere (nothing listens
        // on port 1): its deletion is kept and its retrier starts, while the
        // first store's key and copy stay.
        redis::Settings nowhere = use.settings;
        nowhere.address = "127.0.0.1:1";
        const store::Opened other = open_with(nowhere);
        ASSERT_TRUE(other.store) << other.fault;
        other_link = link_id(*other.store->database);
        EXPECT_NE(other_link, link);
        EXPECT_EQ(redis::DeleteRedis(*other.store->cache, "test_owner"), 0);
        EXPECT_FALSE(redis::GetRedis(*other.store->cache, "test_owner").found);
        EXPECT_EQ(reply_text(c, "GET test_owner"), "cached");
        EXPECT_EQ(redis::GetRedis(cache(), "test_owner").text, "cached");
        // cleaner and invalidation reader of the first; cleaner and retrier
        // of the second
        EXPECT_GE(threads(), before + 4);
      }
      // The second one's end took its links and threads only.
      EXPECT_TRUE(soon([&] { return sessions(other_link) == 0; }));
      EXPECT_EQ(sessions(link), 1);
      EXPECT_EQ(link_id(pool()), link);
      const auto seen = redis::GetRedisReadCounts(cache()).local;
      EXPECT_EQ(redis::GetRedis(cache(), "test_owner").text, "cached");
      EXPECT_EQ(redis::GetRedisReadCounts(cache()).local, seen + 1);  // the copy serves on
      EXPECT_GE(threads(), before + 2);
    }
    EXPECT_TRUE(soon([&] { return threads() == before; }))
        << threads() << " threads, " << before << " before";
    EXPECT_TRUE(soon([&] { return sessions(link) == 0; }));
    EXPECT_TRUE(soon([&] {  // only the test's own connection is left
      const std::string list = reply_text(c, "CLIENT LIST");
      return std::count(list.begin(), list.end(), '\n') == 1;
    }));
    reply_text(c, "DEL test_owner");
  }
}

}  // namespace
