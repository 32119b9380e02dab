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

Deletions& deletions() { return cache().deletions; }

void retry_deletions();

}  // namespace

void keep_deletion(const Target& target, std::string_view key, std::string_view generation,
                   const std::string& why) {
  if (cache().closed.load()) return;
  Deletions& d = deletions();
  {
    std::lock_guard lock(d.mu);
    auto& [settings, keys] = d.by_target[target.key];
    settings = target;
    const Deletions::Kept kept{++d.failures, std::string(generation)};
    if (keys.insert_or_assign(std::string(key), kept).second) {
      cache().pending_deletions.fetch_add(1);
    }
    if (!d.retrying && !d.stop) {
      d.retrying = true;
      d.thread = std::thread(retry_deletions);
    }
  }
  d.cv.notify_all();
  base::log_line("Redis deletion kept for a retry: " + std::string(key) + " (" + why + ")");
}

bool redo_deletions(const Target& target) {
  if (cache().pending_deletions.load() == 0) return true;
  Deletions& d = deletions();
  std::vector<std::string> keys, generations;
  std::vector<std::uint64_t> failures;
  {
    std::lock_guard lock(d.mu);
    auto it = d.by_target.find(target.key);
    if (it == d.by_target.end()) return true;
    for (const auto& [key, kept] : it->second.second) {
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
  with_link(target, f, [&](redisContext* c) {
    removed = drop_on(c, f, keys, generations);
    return removed.has_value() || f.final;
  });
  if (!removed) return false;
  for (const auto& key : keys) forget(target, key);
  {
    std::lock_guard lock(d.mu);
    auto it = d.by_target.find(target.key);
    if (it != d.by_target.end()) {
      auto& kept = it->second.second;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        auto k = kept.find(keys[i]);
        if (k != kept.end() && k->second.failure == failures[i]) {
          kept.erase(k);
          cache().pending_deletions.fetch_sub(1);
        }
      }
      if (kept.empty()) d.by_target.erase(it);
    }
  }
  base::log_line("Redis deletions retried: " + std::to_string(keys.size()));
  return true;
}

namespace {

// Background: redoes what is kept every second, so that keys nobody here
// reads (the public lists) go too once the store answers.
void retry_deletions() {
  Deletions& d = deletions();
  std::unique_lock lock(d.mu);
  while (!d.stop) {
    if (d.by_target.empty()) {
      d.cv.wait(lock);
      continue;
    }
    std::vector<Target> targets;
    for (const auto& [key, entry] : d.by_target) targets.push_back(entry.first);
    lock.unlock();
    for (const Target& t : targets) redo_deletions(t);
    lock.lock();
    if (!d.by_target.empty()) d.cv.wait_for(lock, kRedoEvery, [&] { return d.stop; });
  }
}

}  // namespace

void redo_all_deletions() {
  Deletions& d = deletions();
  std::vector<Target> targets;
  {
    std::lock_guard lock(d.mu);
    for (const auto& [key, entry] : d.by_target) targets.push_back(entry.first);
  }
  for (const Target& t : targets) redo_deletions(t);
}

void stop_retrier() {
  Deletions& d = deletions();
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
