// The application's owner: built, used and ended twice in one process, its
// second-deletion thread joined each time (no services: a deletion that
// cannot reach the store counts as none).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "configs/keymap.hpp"
#include "controllers/cached-list.hpp"
#include "entities/draw-entities.hpp"
#include "entities/vexoday-entities.hpp"
#include "models/draw-model.hpp"
#include "routers/runtime.hpp"

namespace {

configs::Keymap builtin_table() {
  auto loaded = configs::LoadKeymap();
  EXPECT_TRUE(loaded.keymap.has_value()) << loaded.error;
  return std::move(*loaded.keymap);
}

TEST(Runtime, BuiltUsedAndEndedTwice) {
  // Nothing of the store answers here: deletions fail at once.
  setenv("DB_REDIS_HOST", "127.0.0.1:1", 1);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(routers::live_runtime(), nullptr);
    EXPECT_THROW(controllers::OwnedSecondDeletions(), std::logic_error);
    std::optional<routers::Runtime> owner;
    owner.emplace(builtin_table());
    EXPECT_EQ(routers::live_runtime(), &*owner);
    EXPECT_EQ(&configs::ActiveKeymap(), &owner->keymap);
    // A second owner is refused while this one lives, and leaves it in place.
    EXPECT_THROW(routers::Runtime{builtin_table()}, std::logic_error);
    EXPECT_EQ(routers::live_runtime(), &*owner);

    // A save queues a second deletion a second ahead; ending the owner runs
    // what is pending and joins the thread.
    const controllers::CachedList list{.key = entities::kKeyListDay,
                                       .log_hit = "hit",
                                       .build = {},
                                       .expiry = {},
                                       .log_delete = "first : ",
                                       .log_delete_again = "second : "};
    controllers::ClearList(list);
    {
      std::lock_guard lock(owner->second_deletions.m);
      EXPECT_EQ(owner->second_deletions.queue.size(), 1u);
    }
    EXPECT_FALSE(models::DrawRunSince(entities::kDay, std::chrono::steady_clock::now()));
    owner.reset();
    EXPECT_EQ(routers::live_runtime(), nullptr);
    EXPECT_EQ(configs::ActiveKeymap().alphabet, configs::kAlphabet);
  }
  unsetenv("DB_REDIS_HOST");
}

}  // namespace
