// Local copies of cached texts against a real Redis: whatever another client
// does to a key, the next read gives what a GET would give. Needs
// DB_REDIS_HOST; skipped without it, refused unless DB_NAME names a test
// database (the settings then belong to a test set). Works in database 9 of
// that store, so FLUSHDB here leaves the other tests' keys alone. The store's
// faults are tried on a redis-server that the tests start themselves.
#include <gtest/gtest.h>
#include <hiredis.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/abort.hpp"
#include "own_redis.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "test_database.hpp"
#include "test_store.hpp"

namespace {

using teststore::Ok;

using namespace std::chrono_literals;

constexpr int kDb = 9;

// A plain client of the same store, as another process would be.
struct Other {
  redisContext* c = nullptr;
  explicit Other(int dbnum = kDb, std::string addr = teststore::Settings().cache.address) {
    auto colon = addr.rfind(':');
    c = redisConnect(addr.substr(0, colon).c_str(), std::stoi(addr.substr(colon + 1)));
    run("SELECT " + std::to_string(dbnum));
  }
  ~Other() { redisFree(c); }
  Other(const Other&) = delete;
  Other& operator=(const Other&) = delete;

  // Runs a command given as separate words; the reply's text ("(nil)" for nil).
  std::string run(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& w : words) {
      argv.push_back(w.data());
      lens.push_back(w.size());
    }
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (r == nullptr) return "(no reply)";
    std::string out;
    switch (r->type) {
      case REDIS_REPLY_STRING:
      case REDIS_REPLY_STATUS:
      case REDIS_REPLY_ERROR:
        out.assign(r->str, r->len);
        break;
      case REDIS_REPLY_INTEGER:
        out = std::to_string(r->integer);
        break;
      case REDIS_REPLY_NIL:
        out = "(nil)";
        break;
      default:
        out = "(other)";
    }
    freeReplyObject(r);
    return out;
  }
  std::string run(const std::string& line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
      auto j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    return run(words);
  }
};

// How a read is made: blocking, or as the list routes' local answer makes it (the
// local copy without blocking, then a blocking read when it gives nothing).
enum class Mode { Blocking, Local };
Mode mode = Mode::Blocking;

// The Redis half of the running test's store (each fixture builds its own).
redis::Cache* test_cache = nullptr;
redis::Cache& cache() { return *test_cache; }

redis::Cached get(const std::string& key) {
  if (mode == Mode::Local) {
    std::promise<std::optional<redis::SharedCached>> answered;
    auto answer = answered.get_future();
    redis::GetRedisLocal(cache(), key, [&answered](std::optional<redis::SharedCached> r) {
      answered.set_value(std::move(r));
    });
    if (const auto local = answer.get()) {
      return local->found ? redis::Cached{*local->text, true} : redis::Cached{};
    }
  }
  return redis::GetRedis(cache(), key);
}

// What the helper reads, in the same notation as Other::run.
std::string read(const std::string& key) {
  const auto got = get(key);
  return got.found ? got.text : "(nil)";
}

// Reads `key` until a read is answered from the local copy: the invalidation
// connection comes up in the background. Bounded; false if it never did.
bool read_locally(const std::string& key) {
  for (int i = 0; i < 1000; ++i) {
    const auto before = redis::GetRedisReadCounts(cache()).local;
    read(key);
    if (redis::GetRedisReadCounts(cache()).local > before) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Tracking : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    mode = GetParam();
    if (!testdb::Allow("DB_REDIS_HOST")) return;
    owner_.emplace(teststore::With({{"DB_REDIS_NAME", std::to_string(kDb)}}));
    test_cache = owner_->cache.get();
    other_.emplace();
  }
  void TearDown() override {
    if (other_) other_->run("FLUSHDB");
    test_cache = nullptr;
    owner_.reset();
  }
  Other& other() { return *other_; }

  std::optional<store::Runtime> owner_;  // a store of each test's own
  std::optional<Other> other_;
};

TEST_P(Tracking, AnotherClientsChangeIsSeenAtTheNextRead) {
  struct Case {
    const char* name;
    std::vector<std::string> change;
  };
  const std::string key = "test_tracking_key";
  const std::string big(80 * 1024, 'x');
  const std::vector<Case> cases = {
      {"set", {"SET", key, "second"}},
      {"set big", {"SET", key, big}},
      {"set same value", {"SET", key, "first"}},
      {"append", {"APPEND", key, "+tail"}},
      {"del", {"DEL", key}},
      {"unlink", {"UNLINK", key}},
      {"expire now", {"EXPIRE", key, "0"}},
      {"rename onto", {"RENAME", "test_tracking_src", key}},
      {"script", {"EVAL", "redis.call('SET', KEYS[1], 'from a script')", "1", key}},
      {"flushdb", {"FLUSHDB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    other().run({"SET", key, "first"});
    other().run({"SET", "test_tracking_src", "renamed"});
    ASSERT_EQ(read(key), "first");
    ASSERT_TRUE(read_locally(key));
    other().run(c.change);
    EXPECT_EQ(read(key), other().run({"GET", key}));
    EXPECT_EQ(read(key), other().run({"GET", key}));  // and the copy made after it
  }
}

TEST_P(Tracking, AbsentKeyThatAppearsIsSeen) {
  const std::string key = "test_tracking_absent";
  other().run({"DEL", key});
  ASSERT_EQ(read(key), "(nil)");
  ASSERT_TRUE(read_locally(key));
  other().run({"SET", key, "now here"});
  EXPECT_EQ(read(key), "now here");
}

TEST_P(Tracking, ExpiryByTimeEndsTheCopy) {
  const std::string key = "test_tracking_expiry";
  // Expired by the store while nobody touches it through this helper.
  other().run({"SET", key, "short-lived"});
  ASSERT_TRUE(read_locally(key));
  other().run({"PEXPIRE", key, "50"});
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = other().run({"EXISTS", key}) == "0";
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(gone);
  EXPECT_EQ(read(key), "(nil)");

  // Read through this helper until it expires: it must end, never stay.
  other().run({"SET", key, "short-lived", "PX", "200"});
  ASSERT_TRUE(read_locally(key));
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = read(key) == "(nil)";
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

TEST_P(Tracking, OwnWritesAreSeenAtOnce) {
  const std::string key = "test_tracking_own";
  Ok(redis::SetRedis(cache(), key, "one", 0s));
  ASSERT_TRUE(read_locally(key));
  Ok(redis::SetRedis(cache(), key, "two", 60s));
  EXPECT_EQ(read(key), "two");
  ASSERT_TRUE(read_locally(key));
  EXPECT_EQ(redis::DeleteRedis(cache(), key), 1);
  EXPECT_EQ(read(key), "(nil)");
}

TEST_P(Tracking, CopiesBelongToTheirSettings) {
  const std::string key = "test_tracking_settings";
  other().run({"SET", key, "in nine"});
  ASSERT_TRUE(read_locally(key));
  {
    // Another store in the same process, on database 10: its reads and
    // copies are its own.
    const store::Runtime in_ten(teststore::With({{"DB_REDIS_NAME", "10"}}));
    redis::Cache* const nine = test_cache;
    test_cache = in_ten.cache.get();
    Other ten(10);
    ten.run({"SET", key, "in ten"});
    EXPECT_EQ(read(key), "in ten");
    ten.run({"DEL", key});
    EXPECT_EQ(read(key), "(nil)");
    test_cache = nine;
  }
  EXPECT_EQ(read(key), "in nine");
}

TEST_P(Tracking, LostInvalidationConnectionGoesBackToTheStoreAndRecovers) {
  const std::string key = "test_tracking_kill";
  other().run({"SET", key, "before"});
  ASSERT_TRUE(read_locally(key));
  // Changes made while no invalidation connection exists reach nobody.
  ASSERT_NE(other().run("CLIENT KILL TYPE pubsub"), "0");
  other().run({"SET", key, "while down"});
  EXPECT_EQ(read(key), "while down");
  // A new connection comes up and copies are served again.
  ASSERT_TRUE(read_locally(key));
  EXPECT_EQ(read(key), "while down");
  other().run({"SET", key, "after"});
  EXPECT_EQ(read(key), "after");
}

TEST_P(Tracking, SharedReadsNameTheirText) {
  const std::string key = "test_tracking_shared";
  other().run({"SET", key, "text"});
  ASSERT_TRUE(read_locally(key));
  const auto a = redis::GetRedisShared(cache(), key);
  const auto b = redis::GetRedisShared(cache(), key);
  ASSERT_TRUE(a.found);
  EXPECT_EQ(*a.text, "text");
  EXPECT_NE(a.version, 0u);
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.text.get(), b.text.get());  // one copy, not two

  other().run({"SET", key, "text"});  // same text, written anew
  const auto c = redis::GetRedisShared(cache(), key);
  EXPECT_EQ(*c.text, "text");
  EXPECT_NE(c.version, a.version);

  other().run({"DEL", key});
  const auto d = redis::GetRedisShared(cache(), key);
  EXPECT_FALSE(d.found);
  EXPECT_EQ(d.text, nullptr);
}

// What a read gave, against the last step that had returned before it began.
enum class Verdict { fine, stale, wrong };
using Judge = std::function<Verdict(const redis::Cached& got, int returned)>;

// Four threads keep reading `key` while `step(i)` runs for i = 1..`steps`;
// each read is judged against the last i whose step had returned before the
// read began (0 before the first). The counts of stale and wrong reads.
std::pair<int, int> race_readers(const std::string& key, int steps,
                                 const std::function<void(int)>& step, const Judge& judge) {
  std::atomic<int> returned{0};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const int floor = returned.load();
        switch (judge(get(key), floor)) {
          case Verdict::fine:
            break;
          case Verdict::stale:
            ++stale;
            break;
          case Verdict::wrong:
            ++wrong;
            break;
        }
      }
    });
  }
  for (int i = 1; i <= steps; ++i) {
    step(i);
    returned.store(i);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  return {stale.load(), wrong.load()};
}

// Readers never see a value older than the newest one whose write had
// completed before their read began.
TEST_P(Tracking, ConcurrentReadersNeverGoBackInTime) {
  const std::string key = "test_tracking_race";
  other().run({"SET", key, "0"});
  ASSERT_TRUE(read_locally(key));
  constexpr int kWrites = 1500;
  Other w;
  const auto [stale, wrong] = race_readers(
      key, kWrites,
      [&](int i) {
        w.run({"SET", key, std::to_string(i)});
        if (i % 8 == 0) std::this_thread::sleep_for(1ms);  // room for local hits
      },
      [](const redis::Cached& got, int written) {
        if (!got.found) return Verdict::wrong;
        return std::stoi(got.text) < written ? Verdict::stale : Verdict::fine;
      });
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(read(key), std::to_string(kWrites));
}

// A save's deletion through another store (another server process): once
// it returns, no read here gives what it deleted, while reads keep coming
// and keep copies.
TEST_P(Tracking, NoReadAfterADeletionThroughAnotherStoreGivesItsText) {
  const store::Runtime elsewhere(teststore::With({{"DB_REDIS_NAME", std::to_string(kDb)}}));
  const std::string key = "test_tracking_deleted";
  const redis::ListKeys list{key, "test_tracking_deleted_generation"};
  const std::vector<std::pair<const char*, std::function<void()>>> deletions = {
      {"DeleteRedis", [&] { redis::DeleteRedis(*elsewhere.cache, key); }},
      {"DeleteList", [&] { redis::DeleteList(*elsewhere.cache, list); }},
  };
  for (const auto& deletion : deletions) {
    SCOPED_TRACE(deletion.first);
    const auto& remove = deletion.second;
    other().run({"SET", key, "0"});
    ASSERT_TRUE(read_locally(key));
    const auto [stale, wrong] = race_readers(
        key, 400,
        [&](int i) {
          other().run({"SET", key, std::to_string(i)});
          remove();
        },
        [](const redis::Cached& got, int deleted) {
          // Texts up to `deleted` were gone before the read began.
          return deleted >= 1 && got.found && std::stoi(got.text) <= deleted ? Verdict::stale
                                                                             : Verdict::fine;
        });
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(wrong, 0);
  }
}

class Faults : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    mode = GetParam();
    if (store_.pid <= 0) GTEST_SKIP() << "redis-server could not be started";
    using_.emplace(store_);
    owner_.emplace(using_->store());
    test_cache = owner_->cache.get();
    other_.emplace(0, using_->settings.address);
  }
  void TearDown() override {
    other_.reset();
    test_cache = nullptr;
    owner_.reset();
    using_.reset();
  }
  Other& other() { return *other_; }

  OwnRedis store_;
  std::optional<UsingOwnRedis> using_;
  std::optional<store::Runtime> owner_;
  std::optional<Other> other_;
};

// The local copy without blocking; fails the test rather than hang.
std::optional<redis::SharedCached> local(const std::string& key) {
  auto answered = std::make_shared<std::promise<std::optional<redis::SharedCached>>>();
  auto answer = answered->get_future();
  redis::GetRedisLocal(cache(), key, [answered](std::optional<redis::SharedCached> r) {
    answered->set_value(std::move(r));
  });
  EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
  return answer.wait_for(0s) == std::future_status::ready ? answer.get() : std::nullopt;
}

// The pooled links cannot delete (the store wants a password they lack) while
// the invalidation connection stays up: the key the store still holds is
// never read back, and the deletion goes through before the first read once
// the store takes the links again.
TEST_P(Faults, AFailedDeletionIsRedoneBeforeTheKeyIsRead) {
  const std::string key = "test_faults_kept";
  other().run({"SET", key, "before the save"});
  ASSERT_TRUE(read_locally(key));
  other().run({"CONFIG", "SET", "requirepass", "locked"});
  other().run("CLIENT KILL TYPE normal SKIPME yes");

  EXPECT_EQ(redis::DeleteRedis(cache(), key), 0);
  ASSERT_EQ(other().run({"GET", key}), "before the save");
  EXPECT_EQ(read(key), "(nil)");  // a failed read, never the old text
  EXPECT_EQ(local(key), std::nullopt);

  other().run({"CONFIG", "SET", "requirepass", ""});
  EXPECT_EQ(read(key), "(nil)");
  EXPECT_EQ(other().run({"GET", key}), "(nil)");
  other().run({"SET", key, "after"});
  EXPECT_EQ(read(key), "after");
  EXPECT_TRUE(read_locally(key));  // nothing left to redo: copies serve again
}

// A frozen store: every operation gives up within the time limit, the copy
// is not served while the PING goes unanswered, and all is well once it
// runs again.
TEST_P(Faults, AFrozenStoreFailsEveryOperationAndNoCopyIsServed) {
  const std::string key = "test_faults_frozen";
  other().run({"SET", key, "cached"});
  other().run({"SET", "test_faults_other", "x"});
  ASSERT_TRUE(read_locally(key));
  ::kill(store_.pid, SIGSTOP);
  EXPECT_EQ(read(key), "(nil)");
  EXPECT_EQ(local(key), std::nullopt);
  EXPECT_THROW(Ok(redis::SetRedis(cache(), key, "new", 0s)), base::Abort);
  EXPECT_EQ(redis::DeleteRedis(cache(), key), 0);
  std::this_thread::sleep_for(400ms);  // past the time limit: the links are tried again
  EXPECT_EQ(read(key), "(nil)");
  ::kill(store_.pid, SIGCONT);

  // A read that succeeds has first redone the deletion that failed.
  bool back = false;
  for (int i = 0; i < 500 && !back; ++i) {
    back = redis::GetRedisShared(cache(), "test_faults_other").found;
    if (!back) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(other().run({"GET", key}), "(nil)");
  EXPECT_EQ(read(key), "(nil)");
  other().run({"SET", key, "after"});
  EXPECT_EQ(read(key), "after");
  EXPECT_TRUE(read_locally(key));
}

INSTANTIATE_TEST_SUITE_P(Reads, Faults, ::testing::Values(Mode::Blocking, Mode::Local),
                         [](const auto& info) {
                           return info.param == Mode::Blocking ? "Blocking" : "Local";
                         });

INSTANTIATE_TEST_SUITE_P(Reads, Tracking, ::testing::Values(Mode::Blocking, Mode::Local),
                         [](const auto& info) {
                           return info.param == Mode::Blocking ? "Blocking" : "Local";
                         });

}  // namespace
