// The application's owner: built, used and ended twice in one process (no
// services).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "configs/keymap.hpp"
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
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(routers::live_runtime(), nullptr);
    EXPECT_THROW(models::OwnedDrawRuns(), std::logic_error);
    std::optional<routers::Runtime> owner;
    owner.emplace(builtin_table());
    EXPECT_EQ(routers::live_runtime(), &*owner);
    EXPECT_EQ(&configs::ActiveKeymap(), &owner->keymap);
    // A second owner is refused while this one lives, and leaves it in place.
    EXPECT_THROW(routers::Runtime{builtin_table()}, std::logic_error);
    EXPECT_EQ(routers::live_runtime(), &*owner);

    EXPECT_FALSE(models::DrawRunSince(entities::kDay, std::chrono::steady_clock::now()));
    owner.reset();
    EXPECT_EQ(routers::live_runtime(), nullptr);
    EXPECT_EQ(configs::ActiveKeymap().alphabet, configs::kAlphabet);
  }
}

}  // namespace
