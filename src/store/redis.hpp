// The cache store: texts kept ready-made in Redis under keys the caller
// names (the application's list replies). Every operation names the Cache it
// uses (a store's Redis half, store/runtime.hpp), which holds its settings
// (read once, at start) and a small pool of open connections.
//
// Reads keep a local copy of each text, kept coherent by the store's own
// invalidation messages (client-side caching): a read answers from the copy
// only after a PING on the invalidation connection has come back, so every
// change the store made before the read began has been applied to the copies.
// A read thus gives what a GET at that moment would give, also when other
// processes write to the same store; it costs one small round trip, shared by
// all reads waiting at the same time, instead of moving the text.
//
// A text longer than the store's value limit (Settings::value_limit) is never sent by the store to
// a read: the read is a miss, logged, and the caller rebuilds the text.
//
// When the store's links come back after a failure, or the store reports
// another run_id than before (a restart, perhaps from an older snapshot),
// the lists named when the store was opened are deleted, with new
// generations, before any command of this process runs on the new links; a
// line says so.
//
// Every wait on the store ends after Settings::timeout:
// a store that is down or frozen makes operations fail within about twice
// that, and for that long after such a failure they fail at once. A deletion
// that did not reach the store is kept and redone before any later read is
// served (and in the background), so a list older than an answered save is
// never read back.
//
// Once the Cache is closed (its store ending), operations fail at once (a
// write gives a Fault, a read misses, a deletion counts 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/outcome.hpp"

namespace redis {

// Where the store is and how long to wait for it; read once, at start
// (store::ReadSettings).
struct Settings {
  std::string address = "localhost:6379";  // host:port; "[::1]:6379" names an IPv6 address
  std::string password;                    // AUTH when not empty
  long long db = 0;                        // SELECT when not 0
  // Sentinels (host:port each) that name the primary of `master`: when
  // given, `address` is not used, and the primary is asked for again after
  // a lost link or a reply that the store is a replica now.
  std::vector<std::string> sentinels;
  std::string master;
  // Every wait on the store (connect, each read and write, the coherence
  // PING) ends after this long, so a frozen store costs a request a second or
  // so, never minutes.
  std::chrono::milliseconds timeout{1000};
  std::uint64_t value_limit = 16 << 20;  // the longest cached text a read takes
};

// A store's Redis half: its links, local copies and kept deletions.
struct Cache;

struct Cached {
  std::string text;
  bool found = false;  // false for a missing key and for a failed read
};

// Stores `json` under `key`; expire 0 means no expiry. A failure is a Fault
// with the store's error text.
store::Result<store::Done> SetRedis(Cache& cache, std::string_view key, std::string_view json,
                                    std::chrono::seconds expire);
// A failed read is a miss; one the store refused (an error reply: a user
// without the read commands) is also logged, at most once a minute.
Cached GetRedis(Cache& cache, std::string_view key);
// Number of keys removed (0 or 1); a failure counts as 0.
std::int64_t DeleteRedis(Cache& cache, std::string_view key);

// One PING on a link (opened with the password and database number), within
// the time limit (at once a failure while the store is known to be out of
// reach): a Fault with the store's text when it does not answer or refuses.
store::Result<store::Done> PingRedis(Cache& cache);
// The primary the Sentinels named last, as "host:port" (empty before they
// were asked); empty too when no Sentinels are set.
std::string Primary(Cache& cache);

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
SharedCached GetRedisShared(Cache& cache, std::string_view key);

// The local copy of `key` without blocking the calling thread: `done` gets
// it once a PING sent after this call has come back (what a GET at the time
// of the call would give; `found` false when the key is known absent), or
// nothing when no copy can answer (none kept, expired, the invalidation
// connection down or silent): read with GetRedisShared then. `done` runs
// once, on the thread that reads the invalidation connection, or on this one
// before the call returns; it must not block.
using LocalDone = std::function<void(std::optional<SharedCached>)>;
void GetRedisLocal(Cache& cache, std::string_view key, LocalDone done);
// As GetRedisLocal for several keys at once, all as of the same moment (one
// PING): a copy of each in the order of `keys`, or nothing when any of them
// has none; what a GET at `since` (no later than this call: when the request
// that reads arrived) or later would give, so a PING in flight that was sent
// since then serves. The texts `keys` view are not copied: they must stay
// valid until `done` has run.
using LocalManyDone = std::function<void(std::optional<std::vector<SharedCached>>)>;
void GetRedisLocal(Cache& cache, std::span<const std::string_view> keys,
                   std::chrono::steady_clock::time_point since, LocalManyDone done);

// Counts since start, for tests and monitoring.
struct RedisReadCounts {
  std::uint64_t local = 0;  // reads answered from a local copy
  std::uint64_t store = 0;  // reads that went to the store (GET)
};
RedisReadCounts GetRedisReadCounts(Cache& cache);

// What an operator watches of the Redis half, since start.
struct CacheFigures {
  std::uint64_t failures = 0;           // operations that got no answer or were refused a link
  std::uint64_t deletions_kept = 0;     // deletions kept for a retry (the store missed them)
  std::uint64_t deletions_pending = 0;  // keys whose kept deletion has not reached it yet
  std::uint64_t local_hits = 0;         // reads answered from a local copy
  std::uint64_t store_reads = 0;        // reads that went to the store (no local copy served)
};
CacheFigures Figures(Cache& cache);

// ---- Lists filled from the database ----
//
// A list's text is read from the database on a miss and then stored; a save
// that changes the list's data deletes it. A fill that read the database
// before a save and stored its text after the save's deletion would keep the
// old list. Each list therefore has a generation key: every deletion after a
// change gives it a new value in the same step (one script, atomic in the
// store), and a fill stores its text only while the generation still holds
// the value read before the fill read the database. The check lives in the
// store, so it holds across server processes.
struct ListKeys {
  std::string_view key;         // the list's text
  std::string_view generation;  // changes with every deletion of the list
};

// The generation of a list, read before its fill reads the database: empty
// when the key is unset; nothing when the store did not answer (that fill is
// never stored).
std::optional<std::string> GetGeneration(Cache& cache, std::string_view generation_key);

// Stores `json` under the list's key (expire 0: no expiry) only if its
// generation still holds `generation`; true when stored. A store that
// answers with an error (a user without the commands the fill runs) stores
// nothing: false, logged at most once a minute. A store that does not answer
// gives a Fault, as for SetRedis.
store::Result<bool> SetRedisIfCurrent(Cache& cache, ListKeys list, std::string_view json,
                                      std::chrono::seconds expire,
                                      const std::optional<std::string>& generation);

// After a change of the list's data: a new generation and the key deleted, in
// one step. The number of keys removed (0 or 1); a failure counts 0, and is
// kept and redone (generation included) as a DeleteRedis is.
std::int64_t DeleteList(Cache& cache, ListKeys list);

// ---- Counters that end by themselves ----
//
// Counts shared by every process on the store, each ending `window` after
// its first count. A failure of the store is a plain value here (no Fault):
// the caller decides what an unknown count means.
struct Reserved {
  bool taken = false;  // each counter got one more
  // When refused: the longest time left of a counter at its limit.
  std::chrono::milliseconds wait{0};
};
// In one step: when every counter under `keys` is below its limit (in
// `limits`, same order), adds one to each (a counter that starts ends
// `window` later); else changes nothing and says how long the counters at
// their limit still run. Nothing when the store did not answer.
std::optional<Reserved> ReserveCounts(Cache& cache, std::span<const std::string> keys,
                                      std::span<const std::uint64_t> limits,
                                      std::chrono::milliseconds window);
// In one step: ends the counters under `ended` now, and takes one back from
// each under `returned` (never below 0; a counter that ended is not started
// again). False when the store did not answer.
bool ReturnCounts(Cache& cache, std::span<const std::string> ended,
                  std::span<const std::string> returned);

}  // namespace redis
