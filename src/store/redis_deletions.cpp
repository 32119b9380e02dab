// Deletions that did not reach the store: kept, redone before any later
// read, and retried in the background until they went through.
#include <hiredis.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "store/redis_internal.hpp"

namespace redis {

// ---- Deletions that did not reach the store ----
//
// A save answers after deleting the lists it made stale; when the store could
// not be reached, the key is remembered here (in this process only) and
// deleted again before any read of the store is served, and by a background
// thread every second until it went through. A read of the key thus never
// gives the list from before that save.

constexpr auto kRedoEvery = std::chrono::seconds(1);

namespace {

void retry_deletions(Cache* cache);

}  // namespace

void keep_deletion(Cache& cache, std::string_view key, std::string_view generation,
                   const std::string& why) {
  if (cache.closed.load()) return;
  Deletions& d = cache.deletions;
  {
    std::lock_guard lock(d.mu);
    const Deletions::Kept kept{++d.failures, std::string(generation)};
    if (d.kept.insert_or_assign(std::string(key), kept).second) {
      cache.pending_deletions.fetch_add(1);
    }
    if (!d.retrying && !d.stop) {
      d.retrying = true;
      d.thread = std::thread(retry_deletions, &cache);
    }
  }
  d.cv.notify_all();
  base::log_line("Redis deletion kept for a retry: " + std::string(key) + " (" + why + ")");
}

bool redo_deletions(Cache& cache) {
  if (cache.pending_deletions.load() == 0) return true;
  Deletions& d = cache.deletions;
  const std::lock_guard one_at_a_time(d.redo);
  std::vector<std::string> keys, generations;
  std::vector<std::uint64_t> failures;
  {
    std::lock_guard lock(d.mu);
    if (d.kept.empty()) return true;
    for (const auto& [key, kept] : d.kept) {
      keys.push_back(key);
      failures.push_back(kept.failure);
      if (!kept.generation.empty() &&
          std::find(generations.begin(), generations.end(), kept.generation) == generations.end()) {
        generations.push_back(kept.generation);
      }
    }
  }
  Failure f;
  std::optional<long long> removed;
  with_link(cache, f, [&](redisContext* c) {
    removed = drop_on(cache, c, f, keys, generations);
    return removed.has_value() || f.final;
  });
  if (!removed) return false;
  for (const auto& key : keys) forget(cache, key);
  {
    std::lock_guard lock(d.mu);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto k = d.kept.find(keys[i]);
      if (k != d.kept.end() && k->second.failure == failures[i]) {
        d.kept.erase(k);
        cache.pending_deletions.fetch_sub(1);
      }
    }
  }
  base::log_line("Redis deletions retried: " + std::to_string(keys.size()));
  return true;
}

namespace {

// Background: redoes what is kept every second, so that keys nobody here
// reads (the public lists) go too once the store answers.
void retry_deletions(Cache* cache) {
  Deletions& d = cache->deletions;
  std::unique_lock lock(d.mu);
  while (!d.stop) {
    if (d.kept.empty()) {
      d.cv.wait(lock);
      continue;
    }
    lock.unlock();
    redo_deletions(*cache);
    lock.lock();
    if (!d.kept.empty()) d.cv.wait_for(lock, kRedoEvery, [&] { return d.stop; });
  }
}

}  // namespace

void stop_retrier(Cache& cache) {
  Deletions& d = cache.deletions;
  std::thread retrier;
  {
    std::lock_guard lock(d.mu);
    d.stop = true;
    retrier = std::move(d.thread);
  }
  d.cv.notify_all();
  if (retrier.joinable()) retrier.join();
}

}  // namespace redis
