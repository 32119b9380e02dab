// The cached-list policy against saves, on a redis-server of the test's own
// (no server, no database): a fill stores its text only when no deletion of
// its list came between its start and its store, whether that deletion went
// through at once, was kept and redone, or was the reset of every list when
// the store came back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"
#include "models/cached-lists.hpp"
#include "models/draw-model.hpp"
#include "own_redis.hpp"
#include "store/redis.hpp"
#include "test_store.hpp"

namespace {

using std::chrono::steady_clock;

class CachedListsTest : public OwnRedisTest {
 protected:
  void SetUp() override {
    OwnRedisTest::SetUp();
    if (IsSkipped()) return;
    // As main builds it: the store resets the policy's lists.
    owner_.emplace(using_->store(), models::CachedLists::Reset());
    lists_.emplace(cache(), runs_);
  }
  void TearDown() override {
    lists_.reset();
    OwnRedisTest::TearDown();
  }
  const models::CachedLists& lists() { return *lists_; }
  std::string get(std::string_view key) { return run("GET " + std::string(key)); }
  // A fill of `list` begun now, `between` run, then its text stored.
  void fill_around(const models::CachedList& list, const std::function<void()>& between) {
    const auto fill = lists().BeginFill(list, steady_clock::now());
    between();
    ASSERT_TRUE(static_cast<bool>(lists().Store(list, "filled", fill)));
  }

  models::DrawRuns runs_;
  std::optional<models::CachedLists> lists_;
};

TEST_F(CachedListsTest, AFillIsStoredOnlyWhenNothingDeletedItsListSinceItBegan) {
  const models::CachedList& admins = lists().admins();
  const models::CachedList& day = lists().draw(entities::kDay);
  struct Case {
    const char* name;
    const models::CachedList* list;
    std::function<void()> between;
    bool stored;
  };
  const Case cases[] = {
      {"nothing", &admins, [] {}, true},
      {"a save's clear", &admins, [&] { lists().Clear(admins); }, false},
      {"a drop before a bulk run", &day, [&] { lists().Drop(day); }, false},
      {"a clear of another list", &admins, [&] { lists().Clear(lists().rules()); }, true},
      {"vexo4d-admin's change of accounts", &admins, [&] { lists().ForgetAccounts(); }, false},
      {"the night's save, for the day's list", &day,
       [&] { lists().Clear(lists().draw(entities::kNight)); }, true},
      {"a restore", &day, [&] { lists().ForgetAll(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lists().Drop(*c.list);
    fill_around(*c.list, c.between);
    EXPECT_EQ(get(c.list->key), c.stored ? "filled" : "(nil)");
  }
}

TEST_F(CachedListsTest, ADrawsFillIsHeldBackWhileABulkRunOfThatDrawGoesOn) {
  const models::CachedList& day = lists().draw(entities::kDay);
  const models::CachedList& night = lists().draw(entities::kNight);
  {
    std::lock_guard lock(runs_.m);
    runs_.by_draw[&entities::kDay].active = 1;
  }
  fill_around(day, [] {});
  fill_around(night, [] {});
  EXPECT_EQ(get(day.key), "(nil)");
  EXPECT_EQ(get(night.key), "filled");
}

TEST_F(CachedListsTest, AClearAlsoDeletesThePublicCopyOfADrawsList) {
  const models::CachedList& day = lists().draw(entities::kDay);
  run("SET " + std::string(entities::kDay.public_key) + " public");
  fill_around(day, [] {});
  lists().Clear(day);
  EXPECT_EQ(get(day.key), "(nil)");
  EXPECT_EQ(get(entities::kDay.public_key), "(nil)");
}

// The save's deletion was refused (the store's user lost the command for a
// while): it is kept, and redone with the generation before the fill that
// began earlier is stored, so that fill is dropped. No link was lost, so no
// reset of the lists plays a part.
TEST_F(CachedListsTest, AKeptDeletionIsRedoneBeforeAFillThatBeganEarlier) {
  const models::CachedList& rules = lists().rules();
  fill_around(rules, [] {});
  ASSERT_EQ(get(rules.key), "filled");
  const auto fill = lists().BeginFill(rules, steady_clock::now());
  run("ACL SETUSER default -eval");
  lists().Clear(rules);
  EXPECT_EQ(get(rules.key), "filled");
  run("ACL SETUSER default +@all");
  ASSERT_TRUE(static_cast<bool>(lists().Store(rules, "stale", fill)));
  EXPECT_EQ(get(rules.key), "(nil)");
  // The next fill, with nothing in between, is stored again.
  fill_around(rules, [] {});
  EXPECT_EQ(get(rules.key), "filled");
}

// The links were lost (the store may have restarted from an older
// snapshot): the first new link deletes every list and renews every
// generation, so a fill begun before is not stored, and what was cached
// before is gone.
TEST_F(CachedListsTest, AResetAfterLostLinksDropsEveryListAndAFillBegunBefore) {
  const models::CachedList& access = lists().access();
  const models::CachedList& night = lists().draw(entities::kNight);
  fill_around(night, [] {});
  ASSERT_EQ(get(night.key), "filled");
  const auto fill = lists().BeginFill(access, steady_clock::now());
  run("CLIENT KILL TYPE normal SKIPME yes");
  ASSERT_TRUE(static_cast<bool>(lists().Store(access, "stale", fill)));
  EXPECT_EQ(get(access.key), "(nil)");
  EXPECT_EQ(get(night.key), "(nil)");
  fill_around(access, [] {});
  EXPECT_EQ(get(access.key), "filled");
}

}  // namespace
