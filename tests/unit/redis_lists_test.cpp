// A list's fill against a save, on a redis-server of the test's own: a fill
// stores its text only when no deletion of the list (by this process or
// another, or a deletion kept for a redo) came between the start of the fill
// and its store.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "own_redis.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "test_store.hpp"

namespace {

using teststore::Ok;

using namespace std::chrono_literals;

const redis::ListKeys kList{"test_list", "test_list_generation"};

class Lists : public OwnRedisTest {
 protected:
  std::string get(const char* key) { return run(std::string("GET ") + key); }
};

TEST_F(Lists, AFillIsStoredOnlyWhenNoDeletionCameBetween) {
  struct Case {
    const char* name;
    std::function<void()> between;
    bool stored;
  };
  const Case cases[] = {
      {"nothing", [] {}, true},
      {"a save's deletion", [this] { redis::DeleteList(cache(), kList); }, false},
      {"another process's deletion",
       [this] { reply_text(using_->c, "SET test_list_generation elsewhere"); }, false},
      {"a deletion after an earlier fill was stored",
       [this] {
         ASSERT_TRUE(Ok(redis::SetRedisIfCurrent(cache(), kList, "earlier", 0s,
                                                 redis::GetGeneration(cache(), kList.generation))));
         redis::DeleteList(cache(), kList);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis::DeleteList(cache(), kList);
    const auto generation = redis::GetGeneration(cache(), kList.generation);
    ASSERT_TRUE(generation.has_value());
    c.between();
    EXPECT_EQ(Ok(redis::SetRedisIfCurrent(cache(), kList, "filled", 0s, generation)), c.stored);
    EXPECT_EQ(get("test_list"), c.stored ? "filled" : "(nil)");
    // The next fill, with nothing in between, is stored again.
    EXPECT_TRUE(Ok(redis::SetRedisIfCurrent(cache(), kList, "next", 0s,
                                            redis::GetGeneration(cache(), kList.generation))));
    EXPECT_EQ(get("test_list"), "next");
  }
}

TEST_F(Lists, AFillWithoutAGenerationIsNeverStored) {
  EXPECT_FALSE(Ok(redis::SetRedisIfCurrent(cache(), kList, "filled", 0s, std::nullopt)));
  EXPECT_EQ(get("test_list"), "(nil)");
  // Nor with a generation of an unset key once it was set meanwhile.
  const auto unset = redis::GetGeneration(cache(), kList.generation);
  ASSERT_EQ(unset, std::string());
  redis::DeleteList(cache(), kList);
  EXPECT_FALSE(Ok(redis::SetRedisIfCurrent(cache(), kList, "filled", 0s, unset)));
}

TEST_F(Lists, AnExpiryIsKept) {
  ASSERT_TRUE(Ok(redis::SetRedisIfCurrent(cache(), kList, "filled", 300s,
                                          redis::GetGeneration(cache(), kList.generation))));
  const long long ttl = std::stoll(reply_text(using_->c, "TTL test_list"));
  EXPECT_GT(ttl, 290);
  EXPECT_LE(ttl, 300);
}

// The save's deletion could not reach the store (it wants a password the
// links lack): it is kept, and redone with its generation before the fill
// that began earlier is stored, so that fill is dropped.
TEST_F(Lists, AKeptDeletionRenewsTheGenerationBeforeAFillIsStored) {
  ASSERT_TRUE(Ok(redis::SetRedisIfCurrent(cache(), kList, "old", 0s,
                                          redis::GetGeneration(cache(), kList.generation))));
  const auto generation = redis::GetGeneration(cache(), kList.generation);
  reply_text(using_->c, "CONFIG SET requirepass locked");
  reply_text(using_->c, "CLIENT KILL TYPE normal SKIPME yes");
  EXPECT_EQ(redis::DeleteList(cache(), kList), 0);
  EXPECT_EQ(get("test_list"), "old");
  freeReplyObject(redisCommand(using_->c, "CONFIG SET requirepass %s", ""));
  EXPECT_FALSE(Ok(redis::SetRedisIfCurrent(cache(), kList, "filled", 0s, generation)));
  EXPECT_EQ(get("test_list"), "(nil)");
}

// The store answers with an error (its user lost commands): a read is a
// miss and a fill that the store refuses is not stored, both values rather
// than failures, so the caller answers from the database. Once the commands
// are back, both work again.
TEST_F(Lists, AStoreThatRefusesCommandsGivesAMissAndAFillNotStored) {
  struct Case {
    const char* revoked;
    bool stored;  // the fill still goes through
  };
  for (const Case& c : {Case{"-@read", false}, Case{"-strlen", true}}) {
    SCOPED_TRACE(c.revoked);
    ASSERT_TRUE(Ok(redis::SetRedisIfCurrent(cache(), kList, "cached", 0s,
                                            redis::GetGeneration(cache(), kList.generation))));
    redis::DeleteList(cache(), kList);
    const auto generation = redis::GetGeneration(cache(), kList.generation);
    reply_text(using_->c, (std::string("ACL SETUSER default ") + c.revoked).c_str());
    EXPECT_FALSE(redis::GetRedis(cache(), kList.key).found);
    EXPECT_EQ(Ok(redis::SetRedisIfCurrent(cache(), kList, "filled", 0s, generation)), c.stored);
    reply_text(using_->c, "ACL SETUSER default +@all");
    EXPECT_EQ(get("test_list"), c.stored ? "filled" : "(nil)");
    ASSERT_TRUE(Ok(redis::SetRedisIfCurrent(cache(), kList, "again", 0s,
                                            redis::GetGeneration(cache(), kList.generation))));
    EXPECT_EQ(redis::GetRedis(cache(), kList.key).text, "again");
  }
}

}  // namespace
