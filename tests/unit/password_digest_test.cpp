// Stored password digests: argon2id in its PHC string form with at least
// OWASP's parameters, MD5 still checked, and the slots that bound how many
// hashes run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/hpassword.hpp"
#include "helpers/password-digest.hpp"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<const helpers::PasswordHasher> hasher(helpers::DigestForm form,
                                                      helpers::HashSlots& slots) {
  auto made = helpers::PasswordHasher::Make(form, slots);
  EXPECT_TRUE(made.hasher) << made.fault;
  return std::move(made.hasher);
}

template <class T>
T Ok(store::Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.fault().text;
  return r.ok() ? *r : T{};
}

// Unpadded base64 of n bytes.
std::size_t b64_length(std::size_t n) { return (n * 4 + 2) / 3; }

TEST(PasswordDigest, Argon2idInPhcFormWithItsParametersAndAFreshSalt) {
  helpers::HashSlots slots(2, 5s);
  const auto h = hasher(helpers::DigestForm::argon2id, slots);
  const std::string a = Ok(h->Digest("correct horse"));
  const std::regex phc(
      R"(\$argon2id\$v=19\$m=(\d+),t=(\d+),p=(\d+)\$([A-Za-z0-9+/]+)\$([A-Za-z0-9+/]+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a, m, phc)) << a;
  EXPECT_GE(std::stoul(m[1]), 19456u);  // KiB: 19 MiB
  EXPECT_GE(std::stoul(m[2]), 2u);
  EXPECT_EQ(std::stoul(m[3]), 1u);
  EXPECT_EQ(m[4].length(), b64_length(16));  // the salt
  EXPECT_EQ(m[5].length(), b64_length(32));  // the hash
  EXPECT_TRUE(a.starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));

  const std::string b = Ok(h->Digest("correct horse"));
  EXPECT_NE(a.substr(0, a.rfind('$')), b.substr(0, b.rfind('$')));  // another salt
  EXPECT_TRUE(Ok(h->Matches("correct horse", a)));
  EXPECT_TRUE(Ok(h->Matches("correct horse", b)));
}

TEST(PasswordDigest, EitherFormIsCheckedWhicheverFormIsWritten) {
  helpers::HashSlots slots(2, 5s);
  const auto argon = hasher(helpers::DigestForm::argon2id, slots);
  const auto md5 = hasher(helpers::DigestForm::md5, slots);
  const std::string stored_argon = Ok(argon->Digest("pw-argon"));
  const std::string stored_md5 = helpers::HashPasswordMD5("pw-md5");
  EXPECT_EQ(Ok(md5->Digest("pw-md5")), stored_md5);

  struct Case {
    std::string stored, password;
    bool match;
  };
  std::string tampered = stored_argon;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  const std::vector<Case> cases = {
      {stored_argon, "pw-argon", true},
      {stored_argon, "pw-argoN", false},
      {stored_argon, "", false},
      {tampered, "pw-argon", false},
      {stored_md5, "pw-md5", true},
      {stored_md5, "pw-md6", false},
      {helpers::HashPasswordMD5("PW-MD5"), "pw-md5", false},
      // Upper-case hex was never written: it matches nothing.
      {"5F4DCC3B5AA765D61D8327DEB882CF99", "password", false},
      // Digests that cannot be read match nothing; they are no fault.
      {"$argon2id$v=19$m=19456,t=2,p=1$bm90IGEgc2FsdA$", "pw", false},
      {"$argon2id$garbage", "pw", false},
      {"", "", false},
  };
  for (const auto* h : {argon.get(), md5.get()}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Ok(h->Matches(c.password, c.stored)), c.match) << c.stored << " / " << c.password;
    }
    EXPECT_FALSE(Ok(h->MatchesNothing("pw-argon")));
  }

  // Only an MD5 digest under argon2id is due for replacement.
  EXPECT_TRUE(argon->Outdated(stored_md5));
  EXPECT_FALSE(argon->Outdated(stored_argon));
  EXPECT_FALSE(md5->Outdated(stored_md5));
  EXPECT_FALSE(md5->Outdated(stored_argon));
}

TEST(HashSlots, NoMoreThanTheSlotsRunAtOnceAndEachWaiterGetsOne) {
  constexpr unsigned kSlots = 2;
  helpers::HashSlots slots(kSlots, 10s);
  std::atomic<int> running = 0, most = 0, served = 0;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kSlots + 1; ++i) {
    threads.emplace_back([&] {
      auto held = slots.Take();
      ASSERT_TRUE(held.ok()) << held.fault().text;
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(50ms);
      --running;
      ++served;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, static_cast<int>(kSlots + 1));
  EXPECT_EQ(most, static_cast<int>(kSlots));
}

// Hashes that find no slot free get one in the order they came: a slot
// given back never goes to a later one first (nor is it lost to a sleeping
// waiter: each of these waits would then run out).
TEST(HashSlots, WaitersAreServedInTheOrderTheyCame) {
  helpers::HashSlots slots(1, 30s);
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  {
    auto held = slots.Take();
    ASSERT_TRUE(held.ok());
    for (int i = 0; i < 5; ++i) {
      threads.emplace_back([&, i] {
        auto mine = slots.Take();
        ASSERT_TRUE(mine.ok()) << mine.fault().text;
        std::lock_guard lock(m);
        order.push_back(i);
      });
      // The next one comes once this one waits.
      for (int tries = 0; slots.Waiting() < static_cast<std::size_t>(i + 1) && tries < 10000;
           ++tries) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(slots.Waiting(), static_cast<std::size_t>(i + 1));
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(slots.Waiting(), 0u);
}

TEST(HashSlots, AHashThatFindsNoSlotWithinTheWaitFailsAsAPoolWaitDoes) {
  helpers::HashSlots slots(1, 200ms);
  const auto h = hasher(helpers::DigestForm::argon2id, slots);
  const std::string stored = Ok(h->Digest("pw"));
  {
    auto taken = slots.Take();
    ASSERT_TRUE(taken.ok());
    const auto start = std::chrono::steady_clock::now();
    const auto digest = h->Digest("pw");
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.fault().kind, store::Fault::Kind::timed_out);
    EXPECT_EQ(digest.fault().text, "password check: no free hashing slot within 200 ms");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_FALSE(h->Matches("pw", stored).ok());
    EXPECT_FALSE(h->MatchesNothing("pw").ok());
    // An MD5 digest needs no slot.
    EXPECT_TRUE(Ok(h->Matches("pw", helpers::HashPasswordMD5("pw"))));
  }
  // The slot given back serves the next hash.
  EXPECT_TRUE(Ok(h->Matches("pw", stored)));
}

}  // namespace
