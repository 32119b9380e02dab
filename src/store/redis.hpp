// The cache store: texts kept ready-made in Redis under keys the caller
// names (the application's list replies). Settings (DB_REDIS_HOST,
// DB_REDIS_PASSWORD, DB_REDIS_NAME) are read anew at every operation; open
// connections are kept in a small pool per settings value.
//
// Reads keep a local copy of each text, kept coherent by the store's own
// invalidation messages (client-side caching): a read answers from the copy
// only after a PING on the invalidation connection has come back, so every
// change the store made before the read began has been applied to the copies.
// A read thus gives what a GET at that moment would give, also when other
// processes write to the same store; it costs one small round trip, shared by
// all reads waiting at the same time, instead of moving the text.
//
// Every wait on the store ends after VEXO4D_REDIS_TIMEOUT_MS (default 1000):
// a store that is down or frozen makes operations fail within about twice
// that, and for that long after such a failure they fail at once. A deletion
// that did not reach the store is kept and redone before any later read is
// served (and in the background), so a list older than an answered save is
// never read back.
//
// The links, local copies and kept deletions are the store's
// (store/runtime.hpp): while none lives, or once it is closed, operations fail
// at once (a write aborts, a read misses, a deletion counts 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace redis {

struct Cached {
  std::string text;
  bool found = false;  // false for a missing key and for a failed read
};

// Stores `json` under `key`; expire 0 means no expiry. A failure aborts the
// request with the store's error text.
void SetRedis(std::string_view key, std::string_view json, std::chrono::seconds expire);
// A failed read is a miss.
Cached GetRedis(std::string_view key);
// Number of keys removed (0 or 1); a failure counts as 0.
std::int64_t DeleteRedis(std::string_view key);

// A read that shares the text instead of copying it.
struct SharedCached {
  std::shared_ptr<const std::string> text;  // null when not found
  bool found = false;
  // Names the text: two reads with the same nonzero version hold the same
  // text (the same local copy), so a caller may skip comparing them. Zero
  // when the text was not kept; different versions may still hold equal text.
  std::uint64_t version = 0;
};
// As GetRedis.
SharedCached GetRedisShared(std::string_view key);

// The local copy of `key` without blocking the calling thread: `done` gets
// it once a PING sent after this call has come back (what a GET at the time
// of the call would give; `found` false when the key is known absent), or
// nothing when no copy can answer (none kept, expired, the invalidation
// connection down or silent): read with GetRedisShared then. `done` runs
// once, on the thread that reads the invalidation connection, or on this one
// before the call returns; it must not block.
using LocalDone = std::function<void(std::optional<SharedCached>)>;
void GetRedisLocal(std::string_view key, LocalDone done);

// Counts since start, for tests and monitoring.
struct RedisReadCounts {
  std::uint64_t local = 0;  // reads answered from a local copy
  std::uint64_t store = 0;  // reads that went to the store (GET)
};
RedisReadCounts GetRedisReadCounts();

}  // namespace redis
