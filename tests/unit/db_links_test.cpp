// The pool's links against a real MariaDB: every link handed back is in the
// state the pool hands out, batches never leave a transaction open on a pool
// link, and time limits end waits. Needs DB_HOST, DB_PORT, DB_USER, DB_PASS,
// DB_NAME (schema applied); skipped without them. Writes only rows named
// test_... and removes them.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.hpp"
#include "store/db.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"
#include "test_store.hpp"

namespace {

using teststore::Ok;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A session of its own, outside the pool: sees only what was committed. As
// root over the socket (VEXO_DB_SOCKET) where there is one, to see every
// session's transactions.
struct Observer {
  MYSQL* h = mysql_init(nullptr);
  Observer() {
    const std::string socket = env("VEXO_DB_SOCKET");
    MYSQL* ok = socket.empty() ? mysql_real_connect(
                                     h, env("DB_HOST").c_str(), env("DB_USER").c_str(),
                                     env("DB_PASS").c_str(), env("DB_NAME").c_str(),
                                     static_cast<unsigned>(std::stoul(env("DB_PORT"))), nullptr, 0)
                               : mysql_real_connect(h, "localhost", "root", nullptr,
                                                    env("DB_NAME").c_str(), 0, socket.c_str(), 0);
    if (ok == nullptr) ADD_FAILURE() << mysql_error(h);
  }
  ~Observer() { mysql_close(h); }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  long long count(const std::string& sql) {
    if (mysql_query(h, sql.c_str()) != 0) {
      ADD_FAILURE() << sql << ": " << mysql_error(h);
      return -1;
    }
    MYSQL_RES* res = mysql_store_result(h);
    MYSQL_ROW row = mysql_fetch_row(res);
    long long n = row != nullptr && row[0] != nullptr ? std::atoll(row[0]) : -1;
    mysql_free_result(res);
    return n;
  }
  long long groups(const std::string& like) {
    return count("SELECT COUNT(*) FROM tbl_admingroup WHERE idadmin LIKE '" + like + "'");
  }
  // Transactions left open by this user's sessions (the observer's own is
  // never one: autocommit, and nothing open).
  long long open_transactions() {
    if (env("VEXO_DB_SOCKET").empty()) return 0;  // needs the PROCESS privilege
    return count(
        "SELECT COUNT(*) FROM information_schema.innodb_trx t JOIN "
        "information_schema.processlist p ON p.id = t.trx_mysql_thread_id WHERE p.user = '" +
        env("DB_USER") + "'");
  }
};

std::string abort_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const base::Abort& a) {
    return a.text;
  }
  return "<no abort>";
}

// A store of this file's own, with short limits, so the tests of them take
// a second or two.
store::Runtime& links_store() {
  static const store::Opened opened = [] {
    store::Settings s = teststore::Settings();
    s.database.pool_wait = std::chrono::seconds(2);
    s.database.read_timeout = 1;
    return store::Open(s);
  }();
  if (!opened.store) {
    ADD_FAILURE() << opened.fault;
    std::abort();
  }
  return *opened.store;
}

db::Pool& pool() { return *links_store().database; }

std::int64_t link_id() {
  return db::integer(Ok(db::query(pool(), "SELECT CONNECTION_ID()")).at(0), 0);
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testdb::Allow()) return;
    links_store();
    remove_test_rows();
  }
  void TearDown() override {
    if (testdb::Allowed()) remove_test_rows();
  }
  static void remove_test_rows() {
    Observer o;
    mysql_query(o.h, "DELETE FROM tbl_admingroup WHERE idadmin LIKE 'test\\_links%'");
    mysql_query(o.h, "DELETE FROM tbl_admin WHERE username LIKE 'test\\_links%'");
  }
};

// Saves after many batches were open at once all reach the other sessions.
TEST_F(Links, SavesAfterMoreOpenBatchesThanKeptAreCommitted) {
  constexpr int kBatches = 6;
  for (int i = 0; i < kBatches * 2; ++i) {
    Ok(db::exec(pool(), "INSERT INTO tbl_admin (username) VALUES (?)",
                {"test_links_a" + std::to_string(i)}));
  }
  std::mutex mu;
  std::condition_variable all_written;
  int written = 0;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int b = 0; b < kBatches; ++b) {
    threads.emplace_back([&, b] {
      const std::string a = "test_links_a" + std::to_string(2 * b);
      const std::string z = "test_links_a" + std::to_string(2 * b + 1);
      try {
        auto done =
            Ok(db::exec_many(pool(), "UPDATE tbl_admin SET ipaddress = ? WHERE username = ?",
                             {{"192.0.2.1", a}, {"192.0.2.1", z}}));
        EXPECT_EQ(done.affected, 2u);
        {
          // Every batch open at once where the pool allows it; where it
          // holds some back, those wait for the first ones to commit.
          std::unique_lock lock(mu);
          ++written;
          all_written.notify_all();
          all_written.wait_for(lock, 300ms, [&] { return written == kBatches; });
        }
        Ok(db::commit(done));
      } catch (const base::Abort& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.text);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(Ok(db::exec(pool(), "INSERT INTO tbl_admingroup (idadmin) VALUES (?)",
                          {"test_links_g" + std::to_string(i)}))
                  .affected,
              1u);
  }
  Observer o;
  EXPECT_EQ(o.groups("test\\_links\\_g%"), 12);
  EXPECT_EQ(o.count("SELECT COUNT(*) FROM tbl_admin WHERE username LIKE 'test\\_links\\_a%' "
                    "AND ipaddress = '192.0.2.1'"),
            kBatches * 2);
  EXPECT_EQ(o.open_transactions(), 0);
}

// A borrower that leaves its link in another state: the next borrower of
// that link (the last one handed back is the next one handed out) writes
// for everyone to see, and what the first left uncommitted is undone.
TEST_F(Links, LinkHandedBackInAnotherStateIsRestored) {
  const std::vector<std::pair<const char*, std::function<void(MYSQL*)>>> cases = {
      {"autocommit off", [](MYSQL* h) { mysql_autocommit(h, 0); }},
      {"autocommit off by statement", [](MYSQL* h) { mysql_query(h, "SET autocommit = 0"); }},
      {"transaction begun", [](MYSQL* h) { mysql_query(h, "START TRANSACTION"); }},
      {"transaction with a write",
       [](MYSQL* h) {
         mysql_query(h, "START TRANSACTION");
         mysql_query(h, "INSERT INTO tbl_admingroup (idadmin) VALUES ('test_links_left')");
       }},
      {"autocommit off with a write",
       [](MYSQL* h) {
         mysql_autocommit(h, 0);
         mysql_query(h, "INSERT INTO tbl_admingroup (idadmin) VALUES ('test_links_left')");
       }},
  };
  Observer o;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].first);
    {
      db::Conn c = Ok(db::acquire(pool()));
      cases[i].second(c.handle);
      ASSERT_EQ(mysql_errno(c.handle), 0u) << mysql_error(c.handle);
    }
    const std::string name = "test_links_s" + std::to_string(i);
    Ok(db::exec(pool(), "INSERT INTO tbl_admingroup (idadmin) VALUES (?)", {name}));
    EXPECT_EQ(o.groups(name), 1);
    EXPECT_EQ(o.groups("test\\_links\\_left"), 0);
    EXPECT_EQ(o.open_transactions(), 0);
  }
}

TEST_F(Links, RefusedBatchKeepsNothingAndIsAnOutcome) {
  Ok(db::exec(pool(),
              "INSERT INTO tbl_admin (username) VALUES ('test_links_r1'), ('test_links_r2')"));
  const auto done =
      db::exec_many(pool(), "UPDATE tbl_admin SET ipaddress = ? WHERE username = ?",
                    {{"192.0.2.9", "test_links_r1"}, {std::string(101, 'x'), "test_links_r2"}});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.fault().kind, store::Fault::Kind::refused);
  EXPECT_NE(done.fault().text.find("Data too long"), std::string::npos) << done.fault().text;
  Observer o;
  EXPECT_EQ(o.count("SELECT COUNT(*) FROM tbl_admin WHERE ipaddress = '192.0.2.9'"), 0);
  EXPECT_EQ(o.open_transactions(), 0);

  // A read the server refuses is an outcome too; the store was reached.
  const auto fetched = db::query(pool(), "SELECT nothing FROM tbl_nowhere");
  ASSERT_FALSE(fetched.ok());
  EXPECT_EQ(fetched.fault().kind, store::Fault::Kind::refused);
  EXPECT_NE(fetched.fault().text.find("tbl_nowhere"), std::string::npos) << fetched.fault().text;
}

// The read limit ends a statement that gets no answer; that link and the
// idle ones beside it are never handed out again.
TEST_F(Links, ReadTimeLimitAbortsAndReplacesTheLinks) {
  const std::int64_t before = link_id();
  const auto start = Clock::now();
  const auto slept = db::query(pool(), "SELECT SLEEP(5)");
  ASSERT_FALSE(slept.ok());
  EXPECT_NE(slept.fault().kind, store::Fault::Kind::refused);  // out of reach, not refused
  const std::string text = slept.fault().text;
  const auto took = Clock::now() - start;
  EXPECT_NE(text.find("Lost connection"), std::string::npos) << text;
  EXPECT_LT(took, 4s);
  EXPECT_NE(link_id(), before);
  EXPECT_EQ(Ok(db::query(pool(), "SELECT 1")).size(), 1u);
}

TEST_F(Links, WaitForAFreeLinkIsBounded) {
  std::vector<db::Conn> all;
  for (int i = 0; i < 100; ++i) all.push_back(Ok(db::acquire(pool())));
  const auto start = Clock::now();
  const std::string text = abort_text([] { Ok(db::acquire(pool())); });
  const auto took = Clock::now() - start;
  EXPECT_EQ(text, "sql: no free database connection within 2 s");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  all.pop_back();
  EXPECT_EQ(Ok(db::query(pool(), "SELECT 1")).size(), 1u);
}

}  // namespace
