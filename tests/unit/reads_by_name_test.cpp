// Reads of one name shared by the callers that arrived while one was in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "models/reads-by-name.hpp"

namespace {

using namespace std::chrono_literals;
using Found = models::ReadsByName::Found;

// A read that answers the number of reads made so far, and holds until let go
// while `held` is set.
struct Source {
  // Guards the fields below. cv serves both the reads waiting for held to clear and the test
  // waiting for started, hence notify_all: waking just one could pick the wrong side.
  std::mutex m;
  std::condition_variable cv;
  bool held = true;
  int started = 0;
  bool fail = false;

  Found read() {
    std::unique_lock lock(m);
    // Counted on entry, before the hold, so the answer tells in which order the reads started.
    // After let_go held stays false and later reads run straight through.
    const int n = ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    if (fail) return store::Fault{store::Fault::Kind::broken, "gone", 0};
    return std::optional<std::string>("read " + std::to_string(n));
  }
  void wait_started(int n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started >= n; });
  }
  void let_go() {
    std::lock_guard lock(m);
    held = false;
    cv.notify_all();
  }
};

std::string text_of(const Found& f) { return f.ok() && *f ? **f : "fault: " + f.fault().text; }

// A caller of "ann" on a thread of its own: the text its read answered.
std::future<std::string> ann_reads(models::ReadsByName& reads, const std::function<Found()>& read) {
  // A deferred task would not run until get(), and wait_started would hang. reads and whatever
  // read refers to must outlive the future, so the tests declare them first.
  return std::async(std::launch::async,
                    [&reads, read] { return text_of(reads.Read("ann", read)); });
}

// Polls, as callers arrive on other threads, for up to 10000 sleeps of 1 ms, then demands the
// exact number. The caller whose read is in flight does not count as waiting.
void wait_for_waiters(models::ReadsByName& reads, const std::string& name, std::size_t n) {
  for (int tries = 0; reads.Waiting(name) < n && tries < 10000; ++tries) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(reads.Waiting(name), n);
}

TEST(ReadsByName, CallersThatCameDuringAReadShareTheNextOneNeverTheOneInFlight) {
  models::ReadsByName reads;
  Source source;
  const auto read = [&] { return source.read(); };
  auto first = ann_reads(reads, read);
  source.wait_started(1);
  std::vector<std::future<std::string>> later;
  for (int i = 0; i < 4; ++i) {
    later.push_back(ann_reads(reads, read));
  }
  wait_for_waiters(reads, "ann", 4);
  // Another name is read at once, beside the held one.
  Source other;
  // Let go beforehand, since this read runs on the test's own thread. source is still held, so the
  // call would hang if bob had to wait for ann.
  other.let_go();
  EXPECT_EQ(text_of(reads.Read("bob", [&] { return other.read(); })), "read 1");

  source.let_go();
  EXPECT_EQ(first.get(), "read 1");
  for (auto& f : later) EXPECT_EQ(f.get(), "read 2");
  EXPECT_EQ(source.started, 2);
  EXPECT_EQ(reads.Waiting("ann"), 0u);
}

TEST(ReadsByName, AFaultGoesToEveryCallerItsReadAnswered) {
  models::ReadsByName reads;
  Source source;
  const auto read = [&] { return source.read(); };
  auto first = ann_reads(reads, read);
  source.wait_started(1);
  auto second = ann_reads(reads, read);
  auto third = ann_reads(reads, read);
  wait_for_waiters(reads, "ann", 2);
  {
    std::lock_guard lock(source.m);
    // Set while the first read is held. fail is looked at after the hold, so read 1 fails as well
    // as the shared read 2.
    source.fail = true;
  }
  source.let_go();
  EXPECT_EQ(first.get(), "fault: gone");
  EXPECT_EQ(second.get(), "fault: gone");
  EXPECT_EQ(third.get(), "fault: gone");
  EXPECT_EQ(source.started, 2);
  // The next caller reads again.
  {
    std::lock_guard lock(source.m);
    source.fail = false;
  }
  // The fault was not kept for the name: a third read is made.
  EXPECT_EQ(text_of(reads.Read("ann", read)), "read 3");
}

TEST(ReadsByName, AReadThatThrowsLeavesThoseItWasForToReadAgain) {
  models::ReadsByName reads;
  Source source;
  std::atomic<bool> throws{true};
  const auto read = [&]() -> Found {
    Found f = source.read();
    // exchange makes just the first read throw, and only after the hold, when both other callers
    // are already waiting.
    if (throws.exchange(false)) throw std::runtime_error("unexpected");
    return f;
  };
  auto first = ann_reads(reads, read);
  source.wait_started(1);
  auto second = ann_reads(reads, read);
  auto third = ann_reads(reads, read);
  wait_for_waiters(reads, "ann", 2);
  source.let_go();
  EXPECT_THROW(first.get(), std::runtime_error);
  // The exception reaches the first caller alone; the other two share one fresh read.
  EXPECT_EQ(second.get(), "read 2");
  EXPECT_EQ(third.get(), "read 2");
  EXPECT_EQ(reads.Waiting("ann"), 0u);
}

}  // namespace
