// Local copies of the cached texts, kept coherent by the store's
// invalidation messages, and the reads through them.
#include <hiredis.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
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

// ---- Local copies, kept coherent by the store's invalidation messages ----
//
// One invalidation connection turns on broadcast
// tracking for itself (CLIENT TRACKING ON REDIRECT <own id> BCAST) and
// subscribes to __redis__:invalidate: from then on the store sends it the
// name of every key modified in any database (a null on FLUSHDB/FLUSHALL),
// whichever connection read or wrote it. Broadcast mode is used because in
// the default mode the store forgets what a connection read once that
// connection closes, and a kept link may close at any time.
//
// A copy is served only after a PING sent on that connection after the read
// began has come back: the store answers in order, so every invalidation it
// queued before (for every write completed before the read began) has been
// applied by then. A copy is stored only if no invalidation of its key, no
// drop of all copies and no change of connection happened between taking
// the mark before the GET and the reply. Any error of the invalidation
// connection, and a PING not answered within the time limit, drops every
// copy at once; nothing is served until a new connection is up (a new
// generation), since a connection in doubt may have missed a message. A key with an expiry is
// served locally no longer than its remaining time counted from before the GET was sent.

namespace {

constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";

// Process-wide, not the store's: a caller may hold a text by its version
// longer than one store lives.
std::atomic<std::uint64_t> last_version{0};

}  // namespace

void answer_all(Answers& answers) {
  for (auto& [done, result] : answers) done(std::move(result));
  answers.clear();
}

void drop_all_locked(Tracker& t) {
  t.entries.clear();
  ++t.drops;
}

// The invalidation connection is in doubt (a PING unanswered in time, a
// failed send): copies stop being served and stored now, not only once the
// reader thread notices; the reader then starts a new connection.
void lose_locked(Tracker& t) {
  if (!t.up) return;
  t.up = false;
  drop_all_locked(t);
  ::shutdown(t.fd, SHUT_RDWR);
  t.cv.notify_all();
}

void invalidate_locked(Tracker& t, const std::string& key) {
  auto it = t.marks.find(key);
  if (it != t.marks.end()) ++it->second;
  t.entries.erase(key);
}

namespace {

// Sends the next PING on the invalidation connection; false when it could
// not be sent whole (then the connection is shut down and starts over).
bool send_ping_locked(Tracker& t) {
  // Taken before the send: a PING counts as sent after a moment only when it
  // surely was.
  const auto at = Clock::now();
  const ssize_t n = ::send(t.fd, kPing.data(), kPing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kPing.size())) {
    lose_locked(t);
    return false;
  }
  ++t.pings_sent;
  t.ping_at = at;
  return true;
}

}  // namespace

bool ping_in_flight_locked(const Tracker& t) { return t.pongs_seen < t.pings_sent; }

namespace {

// What a local read of `keys` answers right now: a copy of each, or nothing
// when one of them has none.
std::optional<std::vector<SharedCached>> local_copies_locked(
    Cache& cache, std::span<const std::string_view> keys) {
  Tracker& t = cache.tracker;
  // A deletion still to be redone comes before any copy (read_shared).
  if (cache.pending_deletions.load() != 0) return std::nullopt;
  std::vector<SharedCached> out;
  out.reserve(keys.size());
  const auto now = Clock::now();
  for (const std::string_view key : keys) {
    auto it = t.entries.find(key);
    if (it == t.entries.end() || now >= it->second.until) return std::nullopt;
    const Entry& e = it->second;
    out.push_back(SharedCached{e.text, e.text != nullptr, e.version});
  }
  cache.local_reads.fetch_add(keys.size(), std::memory_order_relaxed);
  return out;
}

// What a local read of `key` answers right now.
std::optional<SharedCached> local_copy_locked(Cache& cache, std::string_view key) {
  const std::string_view keys[] = {key};
  auto copies = local_copies_locked(cache, keys);
  if (!copies) return std::nullopt;
  return std::move(copies->front());
}

}  // namespace

// After a PONG: the waiters it answers, and the next PING for those still
// waiting.
void settle_waiters_locked(Cache& cache, Answers& answers) {
  Tracker& t = cache.tracker;
  std::erase_if(t.waiters, [&](Waiter& w) {
    if (w.need > t.pongs_seen) return false;
    answers.emplace_back(std::move(w.done), local_copies_locked(cache, w.keys));
    return true;
  });
  if (t.waiters.empty() || ping_in_flight_locked(t)) return;
  if (Clock::now() - t.ping_at >= kPingGap) {
    send_ping_locked(t);
  } else {
    t.ping_scheduled = true;
  }
}

void send_scheduled_ping(Tracker& t) {
  Clock::time_point due;
  {
    std::lock_guard lock(t.mu);
    if (!t.ping_scheduled) return;
    due = t.ping_at + kPingGap;
  }
  std::this_thread::sleep_until(due);
  std::lock_guard lock(t.mu);
  t.ping_scheduled = false;
  // A blocking read may have sent one meanwhile.
  if (t.up && !t.waiters.empty() && !ping_in_flight_locked(t)) send_ping_locked(t);
}

// The connection is gone: no waiter can be answered from a copy.
void fail_waiters_locked(Tracker& t, Answers& answers) {
  for (Waiter& w : t.waiters) answers.emplace_back(std::move(w.done), std::nullopt);
  t.waiters.clear();
}

namespace {

void ensure_reader_locked(Cache& cache) {
  Tracker& t = cache.tracker;
  if (t.running || cache.closed.load() || Clock::now() < t.next_start) return;
  t.running = true;
  // The previous reader cleared `running` as its last step: it is ending.
  if (t.reader.joinable()) t.reader.join();
  t.reader = std::thread(read_invalidations, &cache);
}

enum class Sync { done, lost, timed_out };

// Waits until a PING sent after this call has come back on generation `gen`:
// then every invalidation queued before this call has been applied.
Sync sync_locked(Cache& cache, std::unique_lock<std::mutex>& lock, std::uint64_t gen) {
  Tracker& t = cache.tracker;
  const std::uint64_t need = t.pings_sent + 1;
  const auto deadline = Clock::now() + cache.target.timeout;
  while (t.up && t.generation == gen && t.pongs_seen < need) {
    // One PING in flight at a time, shared by everyone waiting for it.
    if (t.pings_sent < need && !ping_in_flight_locked(t) && !send_ping_locked(t)) {
      return Sync::lost;
    }
    if (t.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (t.generation == gen) lose_locked(t);  // silent: start over
      return Sync::timed_out;
    }
  }
  return t.up && t.generation == gen && t.pongs_seen >= need ? Sync::done : Sync::lost;
}

}  // namespace

// The server's own write: its key's copy goes, and no GET in flight may keep
// what it read before the write.
void forget(Cache& cache, std::string_view key) {
  Tracker& t = cache.tracker;
  std::lock_guard lock(t.mu);
  invalidate_locked(t, std::string(key));
}

namespace {

struct StoreRead {
  bool ok = false;  // a reply came
  std::shared_ptr<const std::string> text;
  long long pttl = -2;  // remaining milliseconds, -1 without expiry, -2 absent, -3 too long
};

// KEYS[1]: the key; ARGV[1]: the longest text taken. {0} when absent, {2,
// length} when longer, else {1, text, remaining milliseconds}: a value
// planted under a key never reaches this process whole.
constexpr std::string_view kReadScript = R"(local n = redis.call('STRLEN', KEYS[1])
if n > tonumber(ARGV[1]) then return {2, n} end
local v = redis.call('GET', KEYS[1])
if not v then return {0} end
return {1, v, redis.call('PTTL', KEYS[1])})";

StoreRead read_store(Cache& cache, std::string_view key) {
  cache.store_reads.fetch_add(1, std::memory_order_relaxed);
  StoreRead out;
  Failure f;
  Reply r;
  const std::string limit = std::to_string(cache.value_limit);
  const bool replied = with_link(cache, f, [&](redisContext* c) {
    r = command_on(c, f, "EVAL %b 1 %b %b", kReadScript.data(), kReadScript.size(), key.data(),
                   key.size(), limit.data(), limit.size());
    return r != nullptr;
  });
  if (!replied) return out;
  // An error reply (a user without the read commands, a key of another
  // type, a store still loading): a miss, not kept, so the caller reads the
  // text from its source.
  if (r->type == REDIS_REPLY_ERROR) {
    note_refusal(cache.refused_reads, "a read, read as a miss", key,
                 std::string_view(r->str, r->len));
    return out;
  }
  if (r->type != REDIS_REPLY_ARRAY || r->elements == 0 ||
      r->element[0]->type != REDIS_REPLY_INTEGER) {
    return out;
  }
  const redisReply* const* e = r->element;
  switch (e[0]->integer) {
    case 0:
      break;
    case 1:
      if (r->elements != 3 || e[1]->type != REDIS_REPLY_STRING ||
          e[2]->type != REDIS_REPLY_INTEGER) {
        return out;
      }
      out.text = std::make_shared<const std::string>(e[1]->str, e[1]->len);
      out.pttl = e[2]->integer;
      break;
    case 2:
      // Read as a miss: the caller rebuilds the text and stores it over
      // this one.
      base::log_line("Redis value too long, read as a miss: " + std::string(key) + " (" +
                     std::to_string(r->elements == 2 ? e[1]->integer : -1) + " bytes, limit " +
                     limit + ")");
      out.pttl = -3;
      break;
    default:
      return out;
  }
  out.ok = true;
  return out;
}

SharedCached read_shared(Cache& cache, std::string_view key) {
  // A deletion that did not reach the store first: until it has, the key may
  // hold a list older than a save that was answered.
  if (!redo_deletions(cache)) return {};
  Tracker& t = cache.tracker;
  std::string name(key);
  std::unique_lock lock(t.mu);
  ensure_reader_locked(cache);
  bool keep = false;
  std::uint64_t gen = 0, drops = 0, mark = 0;
  if (t.up) {
    gen = t.generation;
    switch (sync_locked(cache, lock, gen)) {
      case Sync::done:
        if (auto copy = local_copy_locked(cache, name)) return *copy;
        keep = true;
        drops = t.drops;
        mark = t.marks[name];
        break;
      case Sync::timed_out:
        // The store did not answer a PING: a GET would wait as long again.
        lock.unlock();
        mark_down(cache, {"redis: no answer in time", false, true});
        return {};
      case Sync::lost:
        break;
    }
  }
  lock.unlock();

  const auto sent = Clock::now();
  StoreRead r = read_store(cache, key);
  if (!r.ok) return {};
  const bool found = r.text != nullptr;
  // An absent key reads PTTL -2; a present one that expired in between too.
  if (keep && (r.pttl == -1 || r.pttl > 0 || (!found && r.pttl == -2))) {
    lock.lock();
    if (t.up && t.generation == gen && t.drops == drops && t.marks[name] == mark) {
      Entry e{r.text, last_version.fetch_add(1, std::memory_order_relaxed) + 1,
              r.pttl > 0 ? sent + std::chrono::milliseconds(r.pttl) : Clock::time_point::max()};
      const std::uint64_t version = e.version;
      t.entries[name] = std::move(e);
      return {std::move(r.text), found, version};
    }
  }
  return {std::move(r.text), found, 0};
}

}  // namespace

Cached GetRedis(Cache& cache, std::string_view key) {
  SharedCached r = read_shared(cache, key);
  if (!r.found) return {};
  return {*r.text, true};
}

SharedCached GetRedisShared(Cache& cache, std::string_view key) { return read_shared(cache, key); }

void GetRedisLocal(Cache& cache, std::span<const std::string_view> keys,
                   std::chrono::steady_clock::time_point since, LocalManyDone done) {
  Tracker& t = cache.tracker;
  {
    std::lock_guard lock(t.mu);
    ensure_reader_locked(cache);
    // Without a copy now, the PING cannot bring one: a copy is only stored
    // by a read that went to the store. Deletions still to be redone go
    // first, on the blocking path.
    const bool all_kept = std::all_of(
        keys.begin(), keys.end(), [&](std::string_view key) { return t.entries.contains(key); });
    if (t.up && cache.pending_deletions.load() == 0 && all_kept) {
      // A PING in flight serves when it was sent at `since` or later; one
      // sent before may have passed the store before it: then this read
      // waits for the next one, sent when that one is back.
      std::uint64_t need = 0;
      if (ping_in_flight_locked(t)) {
        need = t.ping_at >= since ? t.pings_sent : t.pings_sent + 1;
      } else if (t.ping_scheduled) {
        need = t.pings_sent + 1;
      } else if (send_ping_locked(t)) {
        need = t.pings_sent;
      }
      if (need != 0) {
        t.waiters.push_back({need, {keys.begin(), keys.end()}, std::move(done)});
        return;
      }
    }
  }
  done(std::nullopt);
}

void GetRedisLocal(Cache& cache, std::string_view key, LocalDone done) {
  // The key's text lives as long as the wait: the caller's may not.
  auto kept = std::make_shared<const std::string>(key);
  const std::string_view keys[] = {*kept};
  GetRedisLocal(cache, keys, Clock::now(),
                [kept, done = std::move(done)](std::optional<std::vector<SharedCached>> copies) {
                  if (!copies) return done(std::nullopt);
                  done(std::move(copies->front()));
                });
}

RedisReadCounts GetRedisReadCounts(Cache& cache) {
  return {cache.local_reads.load(std::memory_order_relaxed),
          cache.store_reads.load(std::memory_order_relaxed)};
}

void stop_readers(Cache& cache) {
  Tracker& t = cache.tracker;
  std::thread reader;
  {
    std::lock_guard lock(t.mu);
    lose_locked(t);
    reader = std::move(t.reader);
  }
  // A reader still connecting gives up within a few time limits.
  if (reader.joinable()) reader.join();
}

}  // namespace redis
