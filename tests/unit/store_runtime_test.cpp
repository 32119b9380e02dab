// The store's owner built, used and ended twice in one process, against the
// test MariaDB and a redis-server of the test's own: while it lives a second
// one is refused; its end closes the database links and joins every thread
// it started (pool cleaner, invalidation reader, deletion retrier); after it
// the free functions fail at once. (What the end does to Redis links and kept
// deletions: redis_close_test.) Needs DB_HOST, DB_PORT, DB_USER, DB_PASS,
// DB_NAME; skipped without them.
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
#include "env_override.hpp"
#include "own_redis.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"

namespace {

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

TEST(StoreOwner, BuiltUsedAndEndedTwiceLeavesNoThreadOrLink) {
  if (!testdb::Allow()) return;
  OwnRedis cache;
  if (cache.pid <= 0) GTEST_SKIP() << "redis-server could not be started";
  const UsingOwnRedis use(cache);
  redisContext* c = use.c;
  ASSERT_TRUE(c != nullptr && c->err == 0);
  const int before = threads();

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::int64_t link = 0;
    {
      const store::Opened opened = store::Open();
      ASSERT_TRUE(opened.store) << opened.fault;
      EXPECT_THROW(store::Runtime(), std::logic_error);
      link = db::integer(db::query("SELECT CONNECTION_ID()").at(0), 0);

      // Reads until one is answered locally: the invalidation reader is up.
      redis::SetRedis("test_owner", "cached", 0s);
      bool local = false;
      for (int i = 0; i < 500 && !local; ++i) {
        const auto seen = redis::GetRedisReadCounts().local;
        EXPECT_TRUE(redis::GetRedis("test_owner").found);
        local = redis::GetRedisReadCounts().local > seen;
        if (!local) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(local);
      {
        // A deletion that cannot reach its store is kept: the retrier starts.
        EnvOverride nowhere("DB_REDIS_HOST", "127.0.0.1:1");
        EXPECT_EQ(redis::DeleteRedis("test_owner"), 0);
      }
      EXPECT_GE(threads(), before + 3);  // cleaner, invalidation reader, retrier
    }
    EXPECT_TRUE(soon([&] { return threads() == before; }))
        << threads() << " threads, " << before << " before";
    EXPECT_TRUE(soon([&] { return sessions(link) == 0; }));
    EXPECT_TRUE(soon([&] {  // only the test's own connection is left
      const std::string list = reply_text(c, "CLIENT LIST");
      return std::count(list.begin(), list.end(), '\n') == 1;
    }));

    try {
      db::query("SELECT 1");
      ADD_FAILURE() << "a query ran with no store";
    } catch (const base::Abort& a) {
      EXPECT_EQ(a.text, "sql: database is closed");
    }
    reply_text(c, "SET test_owner again");
    EXPECT_FALSE(redis::GetRedis("test_owner").found);
    EXPECT_THROW(redis::SetRedis("test_owner", "x", 0s), base::Abort);
    reply_text(c, "DEL test_owner");
  }
}

}  // namespace
