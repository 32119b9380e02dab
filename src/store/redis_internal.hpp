// Shared by the Redis files of the store (redis_*.cpp), never by callers:
// the store's address, links and replies, the local copies' tracker, and the
// steps that more than one of those files takes. Every step names the Cache
// (one store's Redis half) it works on.
#pragma once

#include <hiredis.h>

#include <atomic>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "store/redis.hpp"

namespace redis {

using Clock = std::chrono::steady_clock;

// Where the store is, from the settings (host and port apart).
struct Target {
  std::string host;
  int port = 6379;
  std::string password;
  long long db = 0;
  std::chrono::milliseconds timeout{1000};
  // With Sentinels, host and port are the primary's, asked of them.
  std::vector<std::pair<std::string, int>> sentinels;
  std::string master;
};

Target make_target(const Settings& s);

struct Cache;

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Link = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

struct Failure {
  std::string text;
  bool final = false;      // the store refused (an error reply): retrying cannot help
  bool timed_out = false;  // no answer within the time limit
  bool closed = false;     // the Cache is closing: nothing was tried
  bool replica = false;    // the store answered READONLY: the primary moved
};

// Links and commands (redis_links.cpp).

// Idle links. A link is only put back after a command that completed on it;
// a failed link is freed.
struct Pool {
  std::mutex mu;
  std::vector<Link> idle;
  // A store that did not answer a fresh link: until `until`, operations fail
  // at once with `text` instead of each waiting out the time limit again (a
  // frozen store would otherwise hold every worker).
  struct Outage {
    Clock::time_point until;
    std::string text;
  };
  std::optional<Outage> down;
  // What the store was when a link last checked it (see check_identity). The
  // mutex is held across a reset of the lists, so they are reset once, before
  // any other new link is used.
  struct Seen {
    std::string run_id;  // empty: not seen yet
    bool lost = false;   // a link failed since: reset on the next new link
  };
  std::mutex identity_mu;
  Seen seen;
};

// What a link that gave no reply says about the store.
Failure link_failure(const redisContext* c, int err);
// The failure of an operation, as its caller gets it.
store::Fault fault_of(const Failure& f);

// A reply as the callers take it: a READONLY error (the store was a primary
// and is a replica now) is a failed link, and `f` says so.
Reply checked_reply(Reply r, Failure& f);

Reply command_on(redisContext* c, Failure& f, const char* fmt, auto... args) {
  Reply r(static_cast<redisReply*>(redisCommand(c, fmt, args...)));
  if (!r) f = link_failure(c, errno);
  return checked_reply(std::move(r), f);
}

Reply command_argv(redisContext* c, Failure& f, const std::vector<std::string>& words);
// Opens a link with the settings applied (AUTH, SELECT) and the store's
// identity checked (check_identity).
Link open_link(Cache& cache, Failure& f);
// Gives `use` a link (see redis_links.cpp); false when no attempt succeeded.
bool with_link(Cache& cache, Failure& f, const std::function<bool(redisContext*)>& use);
// The next reply of a pipeline; null with `f` set when the link failed.
Reply next_reply(redisContext* c, Failure& f);
// The store did not answer: operations fail at once for one time limit.
void mark_down(Cache& cache, const Failure& f);
// A link failed without an answer from the store: the kept links go, and the
// next new link resets the lists.
void note_loss(Cache& cache);
// Frees the kept links (at the close).
void drop_all_links(Cache& cache);

// Local copies (redis_copies.cpp) and the invalidation reader
// (redis_invalidations.cpp).

// Under load the reads waiting for a PING would have them back to back, each
// serving a few reads: this gap between the sends of two PINGs lets one serve
// more, for less work in the store and fewer wake-ups here.
constexpr auto kPingGap = std::chrono::microseconds(150);

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(5);

struct Entry {
  std::shared_ptr<const std::string> text;  // null: the key was absent
  std::uint64_t version = 0;
  Clock::time_point until = Clock::time_point::max();
};

// Hashes texts and views of them alike, so that a key is looked up without
// a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// A read that does not block: answered when PONG number `need` arrives. The
// keys are the caller's (GetRedisLocal: valid until `done` has run), held
// in place: a waiter is made on an I/O thread and ended on the reader's.
struct Waiter {
  std::uint64_t need = 0;
  boost::container::small_vector<std::string_view, 2> keys;
  LocalManyDone done;
};

// Waiters with their answers, called once the tracker's lock is released.
using Answers = std::vector<std::pair<LocalManyDone, std::optional<std::vector<SharedCached>>>>;

void answer_all(Answers& answers);

// The invalidation connection's state, the reads waiting on its PING, and
// the local copies it keeps coherent.
struct Tracker {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // a reader thread exists
  Clock::time_point next_start{};
  Clock::duration retry = kFirstRetry;
  bool up = false;  // subscribed and tracking: copies may be stored and served
  std::uint64_t generation = 0;
  int fd = -1;  // the invalidation connection's socket while up
  std::uint64_t pings_sent = 0;
  std::uint64_t pongs_seen = 0;
  Clock::time_point ping_at{};  // taken just before the PING in flight was sent
  bool ping_scheduled = false;  // the reader sends the next PING once the gap is over
  std::vector<Waiter> waiters;
  std::uint64_t drops = 0;                               // every copy dropped
  std::unordered_map<std::string, std::uint64_t> marks;  // invalidations per key
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries;
  std::thread reader;  // ended once `running` is false
};

// Kept deletions (see redis_deletions.cpp).
struct Deletions {
  std::mutex mu;
  std::condition_variable cv;
  struct Kept {
    std::uint64_t failure = 0;  // the number of its latest failure
    std::string generation;     // a list's generation key, renewed by the redo; or empty
  };
  // Each key kept (a redo only clears a key that failed no later than the
  // redo began).
  std::unordered_map<std::string, Kept> kept;
  std::uint64_t failures = 0;
  // One redo at a time: a read waits for the retrier's redo in flight rather
  // than racing it, so no deletion lands after the read that redid it.
  std::mutex redo;
  bool retrying = false;  // the background thread runs
  bool stop = false;
  std::thread thread;
};

// The generation values one store writes: a random stamp of its own and a
// count, unique across stores, processes and restarts, so that a snapshot
// taken earlier never holds a later one (redis_lists.cpp).
class Generations {
 public:
  Generations();
  // A value never given before, by any store.
  std::string next();

 private:
  const std::uint64_t stamp_;
  std::atomic<std::uint64_t> count_{0};
};

// The Redis half of a store, owned by store::Runtime.
struct Cache {
  explicit Cache(const Settings& s) : target(make_target(s)), value_limit(s.value_limit) {}
  const Target target;
  Pool links;
  Tracker tracker;
  Deletions deletions;
  Generations generations;
  // The primary the Sentinels named (unused without them): asked on the next
  // new link once `known` is false.
  struct Primary {
    std::mutex mu;
    std::string host;
    int port = 0;
    bool known = false;
  };
  Primary primary;
  // Set at the close: no link is opened or kept any more.
  std::atomic<bool> closed{false};
  // Keys whose deletion did not reach the store yet (see keep_deletion).
  std::atomic<std::size_t> pending_deletions{0};
  std::atomic<std::uint64_t> local_reads{0};  // reads answered from a local copy
  std::atomic<std::uint64_t> store_reads{0};  // reads that went to the store
  // Error replies to reads and to fills (a user without the read commands):
  // one line a minute each, with a count.
  base::EveryMinute refused_reads;
  base::EveryMinute refused_fills;
  std::atomic<std::uint64_t> failures{0};  // operations with_link could not run
  // Set before the store is shared, then only read.
  const std::uint64_t value_limit;                         // longest text a read takes
  std::vector<std::pair<std::string, std::string>> lists;  // key, generation key
};

void drop_all_locked(Tracker& t);
void lose_locked(Tracker& t);
void invalidate_locked(Tracker& t, const std::string& key);
bool ping_in_flight_locked(const Tracker& t);
void settle_waiters_locked(Cache& cache, Answers& answers);
// Sends the PING that settle_waiters_locked left for later, once its gap is
// over (the reader thread, without the lock).
void send_scheduled_ping(Tracker& t);
void fail_waiters_locked(Tracker& t, Answers& answers);
// The server's own write: its key's copy goes, and no GET in flight may keep
// what it read before the write.
void forget(Cache& cache, std::string_view key);
// Reader thread of the tracker's invalidation connections.
void read_invalidations(Cache* cache);
// Shuts the invalidation connection and waits for the reader to end.
void stop_readers(Cache& cache);

// Kept deletions (redis_deletions.cpp).

// Keeps the deletion of `key` (with the renewal of `generation`, a list's
// generation key, when not empty) for a redo.
void keep_deletion(Cache& cache, std::string_view key, std::string_view generation,
                   const std::string& why);
// Redoes the kept deletions; false when the store did not take them.
bool redo_deletions(Cache& cache);
// Ends the retrier thread.
void stop_retrier(Cache& cache);

// Lists (redis_lists.cpp).

// Deletes `keys` and gives each of `generations` a new value (the cache's
// next), in one script on link `c`. The count of keys removed; nothing, with
// `f` set, on a failure (an error reply is final).
std::optional<long long> drop_on(Cache& cache, redisContext* c, Failure& f,
                                 const std::vector<std::string>& keys,
                                 const std::vector<std::string>& generations);
// On a new link: when the store is another than the one seen before, or a
// link failed since, resets the lists (Cache::lists) on `c` and logs it.
// False, with `f` set, when the reset failed: the link must not be used.
bool check_identity(Cache& cache, redisContext* c, Failure& f);

// The store answered `what` (a read, a fill) of `key` with the error `text`:
// the line of `tally`, with its count, when one is due.
void note_refusal(base::EveryMinute& tally, std::string_view what, std::string_view key,
                  std::string_view text);

// At the store's end (redis.cpp): a last try for kept deletions, then every
// link and invalidation connection closed and every thread joined.
void close_cache(Cache& cache);

}  // namespace redis
