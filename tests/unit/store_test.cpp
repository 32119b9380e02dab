// The storage layer against a real MariaDB and Redis: statement helper,
// counters, existence check and cache store. Needs DB_HOST, DB_PORT, DB_USER,
// DB_PASS, DB_NAME (schema applied) and DB_REDIS_HOST; skipped without them,
// refused unless DB_NAME names a test database.
#include <gtest/gtest.h>
#include <hiredis.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models/database_model.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"
#include "test_store.hpp"
#include "web/context.hpp"

namespace {

using teststore::Ok;

using namespace std::chrono_literals;
using teststore::cache;
using teststore::pool;

// The counter's next value on a link of its own.
std::int64_t counter(std::string_view name) {
  db::Conn conn = Ok(db::acquire(pool()));
  return Ok(models::Get_counter(conn, name));
}

// The existence check on a link of its own.
store::Result<bool> check(std::string_view table, std::string_view field, std::string_view value) {
  db::Conn conn = Ok(db::acquire(pool()));
  return models::CheckDB(conn, table, field, value);
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::Allow()) return;
    teststore::Shared();
    remove_test_rows();
  }
  void TearDown() override {
    if (testdb::Allowed()) remove_test_rows();
  }
  // The black-box tests share the database: leave nothing behind.
  static void remove_test_rows() {
    Ok(db::exec(pool(), "DELETE FROM tbl_counter WHERE nmcounter LIKE 'test\\_%'"));
    Ok(db::exec(pool(), "DELETE FROM tbl_admingroup WHERE idadmin LIKE 'test\\_%'"));
    Ok(db::exec(pool(), "DELETE FROM tbl_admin WHERE username LIKE 'test\\_%'"));
    Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_day WHERE idvexo4dday >= 99000000000"));
  }
};

std::string abort_text(auto&& f) {
  try {
    f();
  } catch (const base::Abort& a) {
    return a.text;
  }
  return "<no abort>";
}

void reset_counter(std::string_view name) {
  Ok(db::exec(pool(), "DELETE FROM tbl_counter WHERE nmcounter = ?", {name}));
}

std::int64_t stored_counter(std::string_view name) {
  auto rows = Ok(db::query(pool(), "SELECT counter FROM tbl_counter WHERE nmcounter = ?", {name}));
  EXPECT_EQ(rows.size(), 1u);
  return rows.empty() ? -999 : db::integer(rows[0], 0);
}

TEST_F(Store, CounterStartsAtOneThenGrowsAndLogs) {
  const std::string name = "test_counter_first";
  reset_counter(name);

  testing::internal::CaptureStderr();
  EXPECT_EQ(counter(name), 1);
  std::string first = testing::internal::GetCapturedStderr();
  EXPECT_NE(first.find("COUNTER - No rows were returned!\n"), std::string::npos) << first;
  EXPECT_NE(first.find(" Insert id 1\n"), std::string::npos) << first;
  EXPECT_NE(first.find(" NEW\n"), std::string::npos) << first;

  testing::internal::CaptureStderr();
  EXPECT_EQ(counter(name), 2);
  std::string second = testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find(" 1\n"), std::string::npos) << second;
  EXPECT_NE(second.find("COUNTER - UPDATE\n"), std::string::npos) << second;
  EXPECT_EQ(stored_counter(name), 2);

  db::Conn conn = Ok(db::acquire(pool()));
  EXPECT_EQ(Ok(models::Get_counter(conn, name)), 3);
  EXPECT_EQ(stored_counter(name), 3);
}

TEST_F(Store, CounterRestartsAtOneAfterZeroOrLess) {
  const std::string name = "test_counter_restart";
  for (std::int64_t stored : {0, -5}) {
    reset_counter(name);
    Ok(db::exec(pool(), "INSERT INTO tbl_counter (nmcounter, counter) VALUES (?, ?)",
                {name, stored}));
    EXPECT_EQ(counter(name), 1) << "stored " << stored;
    EXPECT_EQ(stored_counter(name), 1);
    EXPECT_EQ(counter(name), 2);
  }
}

TEST_F(Store, ConcurrentCountersNeverShareAValue) {
  const std::string name = "test_counter_concurrent";
  reset_counter(name);
  constexpr int kThreads = 8, kEach = 50;
  std::mutex mu;
  std::vector<std::int64_t> got;
  std::vector<std::thread> threads;
  testing::internal::CaptureStderr();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::int64_t v = counter(name);
        std::lock_guard lock(mu);
        got.push_back(v);
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  std::set<std::int64_t> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*distinct.begin(), 1);
  EXPECT_EQ(*distinct.rbegin(), kThreads * kEach);
  EXPECT_EQ(stored_counter(name), kThreads * kEach);
}

TEST_F(Store, CheckDB) {
  Ok(db::exec(pool(), "DELETE FROM tbl_admingroup WHERE idadmin LIKE 'test_check%'"));
  Ok(db::exec(pool(), "INSERT INTO tbl_admingroup (idadmin) VALUES ('test_check_a')"));

  EXPECT_TRUE(Ok(check("tbl_admingroup", "idadmin", "test_check_a")));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(Ok(check("tbl_admingroup", "idadmin", "test_check_b")));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("CHECK DB - No rows were returned!"),
            std::string::npos);

  // A failing statement and a name that is no plain identifier: the
  // failure, not an absent row, and no log.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check("tbl_missing", "idadmin", "test_check_a").ok());
  const auto injected = check("tbl_admingroup WHERE 1=1 OR idadmin", "idadmin", "x");
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(injected.fault().kind, store::Fault::Kind::refused);
  EXPECT_FALSE(check("tbl_admingroup", "idadmin`", "test_check_a").ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  db::Conn conn = Ok(db::acquire(pool()));
  EXPECT_TRUE(Ok(models::CheckDB(conn, "tbl_admingroup", "idadmin", "test_check_a")));
  // The connection serves on after a failed check.
  EXPECT_FALSE(models::CheckDB(conn, "tbl_missing", "idadmin", "x").ok());
  EXPECT_TRUE(Ok(models::CheckDB(conn, "tbl_admingroup", "idadmin", "test_check_a")));
}

// A deadlock rolls the victim's transaction back whole: nothing more may run
// on its link, or the statements after it would each commit by themselves.
// The fault keeps the number, and the whole transaction may run again.
TEST_F(Store, NothingRunsOnALinkAfterItsTransactionDeadlocked) {
  Ok(db::exec(pool(), "INSERT INTO tbl_admingroup (idadmin) VALUES ('test_dl_a'), ('test_dl_b')"));
  const char* lock = "SELECT idadmin FROM tbl_admingroup WHERE idadmin = ? FOR UPDATE";
  db::Conn one = Ok(db::acquire(pool()));
  db::Conn two = Ok(db::acquire(pool()));
  auto first = Ok(db::Transaction::Begin(one, db::Reads::Latest));
  auto second = Ok(db::Transaction::Begin(two, db::Reads::Latest));
  Ok(db::query(one, lock, {"test_dl_a"}));
  Ok(db::query(two, lock, {"test_dl_b"}));
  // Each asks for the other's row: one waits, the other is the victim.
  store::Result<std::vector<db::Row>> waited = store::Fault{};
  std::thread waiter([&] { waited = db::query(one, lock, {"test_dl_b"}); });
  auto crossed = db::query(two, lock, {"test_dl_a"});
  const bool two_lost = !crossed.ok();
  waiter.join();
  db::Conn& victim = two_lost ? two : one;
  db::Transaction& lost = two_lost ? second : first;
  db::Transaction& won = two_lost ? first : second;
  ASSERT_NE(waited.ok(), crossed.ok());
  ASSERT_TRUE(db::certification_refused(two_lost ? crossed.fault() : waited.fault()));

  const auto after = db::exec(victim, "INSERT INTO tbl_admingroup (idadmin) VALUES ('test_dl_c')");
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(db::certification_refused(after.fault())) << after.fault().text;
  EXPECT_FALSE(lost.commit().ok());
  Ok(won.commit());
  const auto rows =
      Ok(db::query(pool(), "SELECT idadmin FROM tbl_admingroup WHERE idadmin = 'test_dl_c'"));
  EXPECT_TRUE(rows.empty());
}

// A writer's transaction that the server ended without an error reaching the
// client (a Galera node rolls back a local transaction that conflicts with a
// replicated one): the statements after it must not be committed one by one,
// and the commit is refused like a certification, so the change may run again.
TEST_F(Store, ATransactionEndedUnderItsClientKeepsNothing) {
  const char* insert = "INSERT INTO tbl_admingroup (idadmin) VALUES (?)";
  {
    db::Conn conn = Ok(db::acquire(pool()));
    auto tx = Ok(db::Transaction::Begin(conn, db::Reads::Latest));
    Ok(db::exec(conn, insert, {"test_end_a"}));
    Ok(db::exec(conn, "ROLLBACK"));  // as the server's abort does, unseen
    Ok(db::exec(conn, insert, {"test_end_b"}));
    const auto kept = tx.commit();
    ASSERT_FALSE(kept.ok());
    EXPECT_TRUE(db::certification_refused(kept.fault())) << kept.fault().text;
  }
  EXPECT_TRUE(Ok(db::query(pool(),
                           "SELECT idadmin FROM tbl_admingroup WHERE idadmin IN "
                           "('test_end_a', 'test_end_b')"))
                  .empty());
  // A writer that ends well leaves its link as the pool hands it out.
  db::Conn conn = Ok(db::acquire(pool()));
  auto tx = Ok(db::Transaction::Begin(conn, db::Reads::Latest));
  Ok(db::exec(conn, insert, {"test_end_c"}));
  Ok(tx.commit());
  Ok(db::exec(conn, insert, {"test_end_d"}));  // committed by itself again
  EXPECT_EQ(Ok(db::query(pool(),
                         "SELECT idadmin FROM tbl_admingroup WHERE idadmin IN "
                         "('test_end_c', 'test_end_d')"))
                .size(),
            2u);
}

TEST_F(Store, DuplicateKeyIsAnOutcomeAndAffectedRowsCountChanges) {
  Ok(db::exec(pool(), "DELETE FROM tbl_admin WHERE username = 'test_dup'"));
  const char* insert = "INSERT INTO tbl_admin (username, name) VALUES (?, ?)";
  db::Written first = Ok(db::exec(pool(), insert, {"test_dup", "A"}));
  EXPECT_FALSE(first.duplicate);
  EXPECT_EQ(first.affected, 1u);
  db::Written again = Ok(db::exec(pool(), insert, {"test_dup", "B"}));
  EXPECT_TRUE(again.duplicate);

  const char* update = "UPDATE tbl_admin SET name = ? WHERE username = ?";
  EXPECT_EQ(Ok(db::exec(pool(), update, {"A", "test_dup"})).affected, 0u);  // matched, unchanged
  EXPECT_EQ(Ok(db::exec(pool(), update, {"C", "test_dup"})).affected, 1u);
  EXPECT_EQ(Ok(db::exec(pool(), update, {"C", "test_nobody"})).affected, 0u);
}

TEST_F(Store, ColumnsReadAsText) {
  Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_day WHERE idvexo4dday = 99123456789"));
  Ok(db::exec(pool(),
              "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday, create_vexo4dday) "
              "VALUES (?, ?, ?)",
              {"99123456789", "2021-03-04", "adm"}));
  auto rows =
      Ok(db::query(pool(),
                   "SELECT idvexo4dday, datevexo4dday, prize1_vexo4dday, createdate_vexo4dday "
                   "FROM tbl_trx_vexo4d_day WHERE idvexo4dday = ?",
                   {std::int64_t{99123456789}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(db::integer(rows[0], 0), 99123456789);
  EXPECT_EQ(db::text(rows[0], 1), "2021-03-04");
  EXPECT_EQ(db::text(rows[0], 2), "");
  EXPECT_FALSE(rows[0][3].has_value());
  EXPECT_EQ(abort_text([&] { db::text(rows[0], 3); }),
            "sql: Scan error on column index 3: converting NULL to string is unsupported");
  EXPECT_NE(abort_text([&] { db::integer(rows[0], 1); }), "<no abort>");

  // Date-times, the zero date-time, and a long multi-byte text (longer than
  // the first read buffer).
  Ok(db::exec(pool(), "DELETE FROM tbl_admin WHERE username = 'test_text'"));
  std::string rule;
  for (int i = 0; i < 500; ++i) rule += "menü😀";
  Ok(db::exec(pool(), "INSERT INTO tbl_admin (username, joindate) VALUES ('test_text', ?)",
              {"2021-10-20 13:45:07"}));
  auto admin = Ok(db::query(
      pool(), "SELECT joindate, lastlogin, ? FROM tbl_admin WHERE username = 'test_text'", {rule}));
  ASSERT_EQ(admin.size(), 1u);
  EXPECT_EQ(db::text(admin[0], 0), "2021-10-20 13:45:07");
  EXPECT_EQ(db::text(admin[0], 1), "0000-00-00 00:00:00");
  EXPECT_EQ(db::text(admin[0], 2), rule);
}

TEST_F(Store, BadStatementsAbortWithTheClientText) {
  EXPECT_NE(abort_text([] { Ok(db::query(pool(), "SELEC 1")); }).find("SQL syntax"),
            std::string::npos);
  // The strict mode refuses what does not fit instead of truncating it.
  EXPECT_NE(
      abort_text([] {
        Ok(db::exec(pool(),
                    "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES (?, ?)",
                    {"99000000001", "2021-02-30"}));
      }).find("Incorrect date value"),
      std::string::npos);
  Ok(db::exec(pool(), "DELETE FROM tbl_trx_vexo4d_day WHERE idvexo4dday = 99000000002"));
  Ok(db::exec(pool(), "INSERT INTO tbl_trx_vexo4d_day (idvexo4dday, datevexo4dday) VALUES (?, ?)",
              {std::int64_t{99000000002}, "2021-03-05"}));
  EXPECT_NE(
      abort_text([] {
        Ok(db::exec(pool(),
                    "UPDATE tbl_trx_vexo4d_day SET prize1_vexo4dday = ? WHERE idvexo4dday = ?",
                    {std::string(51, '1'), std::int64_t{99000000002}}));
      }).find("Data too long"),
      std::string::npos);
  auto prize = Ok(db::query(
      pool(), "SELECT prize1_vexo4dday FROM tbl_trx_vexo4d_day WHERE idvexo4dday = 99000000002"));
  ASSERT_EQ(prize.size(), 1u);
  EXPECT_EQ(db::text(prize[0], 0), "");
  EXPECT_NE(abort_text([] { Ok(db::query(pool(), "SELECT ?", {})); }), "<no abort>");
  // The pool serves on.
  EXPECT_EQ(db::text(Ok(db::query(pool(), "SELECT 1"))[0], 0), "1");
}

TEST_F(Store, IdleLinkKilledByTheServerIsReplaced) {
  std::string id;
  {
    db::Conn c = Ok(db::acquire(pool()));
    db::Statement st = Ok(db::prepare(c, "SELECT CONNECTION_ID()"));
    id = db::text(Ok(db::fetch(st, {}))[0], 0);
  }
  {
    // Take the idle link out first so the killer does not get it back.
    db::Conn held = Ok(db::acquire(pool()));
    db::Conn killer = Ok(db::acquire(pool()));
    db::Statement st = Ok(db::prepare(killer, "KILL " + std::to_string(std::stoll(id))));
    Ok(db::run(st, {}));
  }
  EXPECT_NE(db::text(Ok(db::query(pool(), "SELECT CONNECTION_ID()"))[0], 0), id);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db::text(Ok(db::query(pool(), "SELECT 2"))[0], 0), "2");
}

TEST_F(Store, KilledLinkTakesItsKeptStatementsAlong) {
  // The one-shot forms keep their statements on the link: a link the server
  // killed while idle must not hand a dead statement to the next request.
  const std::string sql = "SELECT CONNECTION_ID()";
  const std::string id = db::text(Ok(db::query(pool(), sql))[0], 0);
  EXPECT_EQ(db::text(Ok(db::query(pool(), sql))[0], 0), id);  // the same idle link, kept statement
  {
    db::Conn held = Ok(db::acquire(pool()));
    db::Conn killer = Ok(db::acquire(pool()));
    db::Statement st = Ok(db::prepare(killer, "KILL " + std::to_string(std::stoll(id))));
    Ok(db::run(st, {}));
  }
  const std::string fresh = db::text(Ok(db::query(pool(), sql))[0], 0);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(db::text(Ok(db::query(pool(), sql))[0], 0), fresh);
  // A statement that fails breaks its link; the next ones run on a sound one.
  EXPECT_NE(abort_text([&] { Ok(db::query(pool(), sql, {std::int64_t{1}})); }), "<no abort>");
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(db::text(Ok(db::query(pool(), "SELECT ? + 1", {std::int64_t{i}}))[0], 0),
              std::to_string(i + 1));
}

// --- cache store ---

struct RedisDirect {
  redisContext* c = nullptr;
  explicit RedisDirect(int dbnum = 0) {
    std::string addr = std::getenv("DB_REDIS_HOST");
    auto colon = addr.rfind(':');
    c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
    if (dbnum != 0) freeReplyObject(redisCommand(c, "SELECT %d", dbnum));
  }
  ~RedisDirect() { redisFree(c); }
  long long integer(const char* fmt, std::string_view key) {
    auto* r = static_cast<redisReply*>(redisCommand(c, fmt, key.data(), key.size()));
    long long v = r != nullptr && r->type == REDIS_REPLY_INTEGER ? r->integer : -999;
    freeReplyObject(r);
    return v;
  }
};

class Cache : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::getenv("DB_REDIS_HOST") == nullptr || *std::getenv("DB_REDIS_HOST") == 0) {
      GTEST_SKIP() << "DB_REDIS_HOST is not set";
    }
  }
};

TEST_F(Cache, SetGetDeleteWithExpiry) {
  const std::string key = "test_store_key";
  const std::string value("{\"a\":\"x y\\\"z\"}\0tail", 19);
  redis::DeleteRedis(cache(), key);
  EXPECT_FALSE(redis::GetRedis(cache(), key).found);

  Ok(redis::SetRedis(cache(), key, value, 300s));
  redis::Cached got = redis::GetRedis(cache(), key);
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.text, value);
  RedisDirect direct;
  long long ttl = direct.integer("TTL %b", key);
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 300);

  Ok(redis::SetRedis(cache(), key, "[]", 0s));
  EXPECT_EQ(direct.integer("TTL %b", key), -1);  // no expiry
  EXPECT_EQ(redis::GetRedis(cache(), key).text, "[]");

  EXPECT_EQ(redis::DeleteRedis(cache(), key), 1);
  EXPECT_EQ(redis::DeleteRedis(cache(), key), 0);
  EXPECT_FALSE(redis::GetRedis(cache(), key).found);
}

TEST_F(Cache, DatabaseNumberSelectsTheStore) {
  const std::string key = "test_store_dbnum";
  RedisDirect db0, db3(3);
  struct Case {
    const char* name;
    bool in_db3;
  };
  for (Case c : {Case{"3", true}, Case{"abc", false}, Case{"", false}}) {
    // A store of its own with this setting; the test's data stays in database 0.
    const store::Runtime named(teststore::With({{"DB_REDIS_NAME", c.name}}));
    redis::Cache& cache = *named.cache;
    redis::DeleteRedis(cache, key);
    Ok(redis::SetRedis(cache, key, "v", 60s));
    EXPECT_EQ(db3.integer("EXISTS %b", key), c.in_db3 ? 1 : 0) << c.name;
    EXPECT_EQ(db0.integer("EXISTS %b", key), c.in_db3 ? 0 : 1) << c.name;
    EXPECT_EQ(redis::DeleteRedis(cache, key), 1) << c.name;
  }
}

TEST_F(Cache, UnreachableOrRefusedStoreIsAMiss) {
  const std::string key = "test_store_refused";
  Ok(redis::SetRedis(cache(), key, "cached", 60s));
  // Stores of their own beside the shared one: nothing listens on port 1;
  // the store has no password, so AUTH is refused.
  for (const auto& [name, value] :
       {std::pair{"DB_REDIS_HOST", "127.0.0.1:1"}, std::pair{"DB_REDIS_PASSWORD", "wrong"}}) {
    const store::Runtime other(teststore::With({{name, value}}));
    EXPECT_FALSE(redis::GetRedis(*other.cache, key).found) << name;
    EXPECT_EQ(redis::DeleteRedis(*other.cache, key), 0) << name;
    EXPECT_NE(abort_text([&] { Ok(redis::SetRedis(*other.cache, key, "x", 0s)); }), "<no abort>");
  }
  EXPECT_EQ(redis::GetRedis(cache(), key).text, "cached");
  EXPECT_EQ(redis::DeleteRedis(cache(), key), 1);
}

TEST_F(Cache, KeptLinkClosedByTheStoreIsReplaced) {
  const std::string key = "test_store_killed";
  Ok(redis::SetRedis(cache(), key, "v", 60s));  // leaves a kept link in the pool
  RedisDirect direct;
  freeReplyObject(redisCommand(direct.c, "CLIENT KILL TYPE normal SKIPME yes"));
  EXPECT_EQ(redis::GetRedis(cache(), key).text, "v");
  EXPECT_EQ(redis::DeleteRedis(cache(), key), 1);
}

}  // namespace
