// The random result digits: form, and an even spread over the ten digits.
#include "helpers/custom.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

TEST(GenerateNumber, GivesNDecimalDigits) {
  for (std::size_t n : {0u, 1u, 4u, 300u}) {
    const std::string s = helpers::GenerateNumber(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of("0123456789"), std::string::npos) << s;
  }
}

TEST(GenerateNumber, LeadingZeroStays) {
  // One four-digit text in ten starts with 0; 2000 tries miss it with
  // probability 0.9^2000.
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) seen = helpers::GenerateNumber(4)[0] == '0';
  EXPECT_TRUE(seen);
}

TEST(GenerateNumber, DigitsAreUniform) {
  // A million digits. A byte taken modulo 10 would favour 1 to 6 (26/256
  // against 25/256) and give a chi-square near 370 here; a fair source stays
  // under 65 except with probability about 1e-10.
  std::array<double, 10> count{};
  constexpr int kCalls = 250000;
  for (int i = 0; i < kCalls; ++i) {
    for (char d : helpers::GenerateNumber(4)) ++count[d - '0'];
  }
  const double expected = kCalls * 4 / 10.0;
  double chi2 = 0;
  for (double c : count) chi2 += (c - expected) * (c - expected) / expected;
  EXPECT_LT(chi2, 65.0);
}

}  // namespace
