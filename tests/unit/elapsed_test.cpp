/*
 * Checks how a span of nanoseconds is written as text, from exact values in a table, and that a
 * span measured on the steady clock comes out well formed.
 */
#include "base/elapsed.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

namespace {

using std::chrono::nanoseconds;

// Trailing zeros of the fraction are dropped: 234567890 ns is 234.56789ms. From a minute up the
// units are split, so 61250000000 ns is 1m1.25s. The int64 minimum is there because its magnitude
// does not fit int64, so plain negation would overflow.
TEST(Elapsed, DurationText) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\xC2\xB5s"},
      {12500, "12.5\xC2\xB5s"},
      {999999, "999.999\xC2\xB5s"},
      {1500000, "1.5ms"},
      {1234567, "1.234567ms"},
      {1234567890 % 1000000000, "234.56789ms"},
      {2000000000, "2s"},
      {1000000001, "1.000000001s"},
      {60000000000, "1m0s"},
      {61250000000, "1m1.25s"},
      {62500000000, "1m2.5s"},
      {3600000000000, "1h0m0s"},
      {7200001000000, "2h0m0.001s"},
      {-1500000, "-1.5ms"},
      {-61250000000, "-1m1.25s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::duration_text(nanoseconds(c.ns)), c.text) << c.ns;
  }
}

TEST(Elapsed, SinceIsNotNegative) {
  const auto text = base::elapsed_since(std::chrono::steady_clock::now());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text[0], '-');
  EXPECT_EQ(text.back(), 's');
}

}  // namespace
