// Counters that end by themselves, on a redis-server of the test's own: a
// reservation adds to every counter or to none, never past a limit however
// many ask at once, and what is given back never goes below 0 nor starts a
// counter that ended.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "own_redis.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"

namespace {

using namespace std::chrono_literals;

using Counts = OwnRedisTest;

const std::array<std::uint64_t, 2> kLimits{2, 3};

TEST_F(Counts, AReservationAddsToEveryCounterOrToNone) {
  const std::array<std::string, 2> a{"name_a", "address"};
  const std::array<std::string, 2> b{"name_b", "address"};
  for (int i = 0; i < 2; ++i) {
    const auto r = redis::ReserveCounts(cache(), a, kLimits, 60s);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->taken);
  }
  // The first count set the window; later ones do not move it.
  const int left = std::stoi(run("PTTL name_a"));
  EXPECT_GT(left, 50'000);
  EXPECT_LE(left, 60'000);

  // name_a is at its limit: refused, and nothing is added to either counter.
  const auto refused = redis::ReserveCounts(cache(), a, kLimits, 60s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->taken);
  EXPECT_GT(refused->wait, 50s);
  EXPECT_LE(refused->wait, 60s);
  EXPECT_EQ(run("GET name_a"), "2");
  EXPECT_EQ(run("GET address"), "2");

  // Another name reaches the address's limit, after which that name is refused too.
  EXPECT_TRUE(redis::ReserveCounts(cache(), b, kLimits, 60s)->taken);
  EXPECT_FALSE(redis::ReserveCounts(cache(), b, kLimits, 60s)->taken);
  EXPECT_EQ(run("GET name_b"), "1");
  EXPECT_EQ(run("GET address"), "3");
}

TEST_F(Counts, ParallelReservationsNeverPassTheLimit) {
  const std::array<std::string, 2> keys{"name", "address"};
  const std::array<std::uint64_t, 2> limits{5, 50};
  std::atomic<int> taken = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      const auto r = redis::ReserveCounts(cache(), keys, limits, 60s);
      if (r && r->taken) ++taken;
      if (r && !r->taken) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, 5);
  EXPECT_EQ(refused, 35);
  EXPECT_EQ(run("GET name"), "5");
  EXPECT_EQ(run("GET address"), "5");
}

TEST_F(Counts, GivingBackEndsOrTakesOneNeverBelowZeroNorStartsACounter) {
  run("SET name 4 PX 60000");
  run("SET address 1 PX 60000");
  const std::array<std::string, 1> name{"name"};
  const std::array<std::string, 2> returned{"address", "ended"};
  ASSERT_TRUE(redis::ReturnCounts(cache(), name, returned));
  EXPECT_EQ(run("EXISTS name"), "0");
  EXPECT_EQ(run("GET address"), "0");
  EXPECT_GT(std::stoi(run("PTTL address")), 0);  // its window runs on
  EXPECT_EQ(run("EXISTS ended"), "0");

  ASSERT_TRUE(redis::ReturnCounts(cache(), {}, returned));
  EXPECT_EQ(run("GET address"), "0");
  EXPECT_EQ(run("EXISTS ended"), "0");
}

}  // namespace
