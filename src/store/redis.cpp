#include "store/redis.hpp"

#include <hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace redis {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdlePerTarget = 16;
// Every wait on the store (connect, each read and write, the coherence PING)
// ends after this long unless VEXO4D_REDIS_TIMEOUT_MS says otherwise, so a
// frozen store costs a request a second or so, never minutes.
constexpr std::chrono::milliseconds kDefaultTimeout{1000};

struct Target {
  std::string host;
  int port = 6379;
  std::string password;
  long long db = 0;
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::string key;  // identifies the pool of links made with these settings
};

timeval to_timeval(std::chrono::milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A whole positive number of milliseconds; anything else gives the default.
std::chrono::milliseconds read_timeout() {
  const auto ms = base::whole_number(base::env("VEXO4D_REDIS_TIMEOUT_MS"), 1,
                                     std::numeric_limits<std::int64_t>::max());
  return ms ? std::chrono::milliseconds(*ms) : kDefaultTimeout;
}

Target read_target() {
  Target t;
  std::string addr = base::env("DB_REDIS_HOST");
  if (addr.empty()) addr = "localhost:6379";
  t.host = addr;
  auto colon = addr.rfind(':');
  if (colon != std::string::npos) {
    t.host = addr.substr(0, colon);
    std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // A port that is not a number is left for the connection to refuse.
    t.port = (ec == std::errc() && end == port.data() + port.size()) ? p : -1;
  }
  // "[::1]:6379" names an IPv6 address.
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);
  }
  t.password = base::env("DB_REDIS_PASSWORD");
  std::string name = base::env("DB_REDIS_NAME");
  long long n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  t.db = (!name.empty() && ec == std::errc() && end == name.data() + name.size()) ? n : 0;
  t.timeout = read_timeout();
  t.key = addr + '\x1f' + t.password + '\x1f' + std::to_string(t.db) + '\x1f' +
          std::to_string(t.timeout.count());
  return t;
}

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Link = std::unique_ptr<redisContext, ContextFree>;
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Idle links by settings value. A link is only put back after a command
// that completed on it; a failed link is freed.
struct Pool {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<Link>> idle;
  // A store that did not answer a fresh link: until `until`, operations with
  // its settings fail at once with `text` instead of each waiting out the
  // time limit again (a frozen store would otherwise hold every worker).
  struct Outage {
    Clock::time_point until;
    std::string text;
  };
  std::unordered_map<std::string, Outage> down;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: links may be in use at exit
  return *p;
}

// Set by CloseRedis: no link is opened or kept any more.
std::atomic<bool> closed{false};

Link take_idle(const std::string& key) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto it = p.idle.find(key);
  if (it == p.idle.end() || it->second.empty()) return nullptr;
  Link l = std::move(it->second.back());
  it->second.pop_back();
  return l;
}

void put_back(const std::string& key, Link l) {
  Pool& p = pool();
  std::vector<Link> freed;  // freed outside the lock
  std::lock_guard lock(p.mu);
  if (closed.load()) {
    freed.push_back(std::move(l));
    return;
  }
  auto& list = p.idle[key];
  if (list.size() < kMaxIdlePerTarget) list.push_back(std::move(l));
}

// The kept links of `key` once one of them was found closed by the store (a
// restart closes them all): each would otherwise cost a failed try.
void drop_idle(const std::string& key) {
  std::vector<Link> freed;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  if (auto it = p.idle.find(key); it != p.idle.end()) freed.swap(it->second);
}

struct Failure {
  std::string text;
  bool final = false;      // the store refused (an error reply): retrying cannot help
  bool timed_out = false;  // no answer within the time limit
};

bool store_down(const Target& t, Failure& f) {
  if (closed.load()) {
    f = {"redis: connections closed", true};
    return true;
  }
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  auto it = p.down.find(t.key);
  if (it == p.down.end()) return false;
  if (Clock::now() >= it->second.until) {
    p.down.erase(it);
    return false;
  }
  f = {it->second.text, false};
  return true;
}

void mark_down(const Target& t, const Failure& f) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  p.down[t.key] = {Clock::now() + t.timeout, f.text};
}

// What a link that gave no reply says about the store.
Failure link_failure(const redisContext* c, int err) {
  // A time limit that ran out shows as EAGAIN on the blocking socket.
  const bool timed_out = c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK);
  if (timed_out) return {"redis: no answer in time", false, true};
  return {c->errstr[0] != 0 ? c->errstr : "redis: connection failed", false};
}

Reply command_on(redisContext* c, Failure& f, const char* fmt, auto... args) {
  Reply r(static_cast<redisReply*>(redisCommand(c, fmt, args...)));
  if (!r) f = link_failure(c, errno);
  return r;
}

Reply command_argv(redisContext* c, Failure& f, const std::vector<std::string>& words) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  for (const auto& w : words) {
    argv.push_back(w.data());
    lens.push_back(w.size());
  }
  Reply r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (!r) f = link_failure(c, errno);
  return r;
}

// Opens a link with the settings applied (AUTH, SELECT).
Link open_link(const Target& t, Failure& f) {
  Link l(redisConnectWithTimeout(t.host.c_str(), t.port, to_timeval(t.timeout)));
  if (!l) {
    f = {"redis: cannot allocate a connection", false};
    return nullptr;
  }
  if (l->err != 0) {
    f = {l->errstr, false};
    return nullptr;
  }
  if (redisSetTimeout(l.get(), to_timeval(t.timeout)) != REDIS_OK) {
    f = {l->errstr, false};
    return nullptr;
  }
  if (!t.password.empty()) {
    Reply r = command_on(l.get(), f, "AUTH %b", t.password.data(), t.password.size());
    if (!r) return nullptr;
    if (r->type == REDIS_REPLY_ERROR) {
      f = {std::string(r->str, r->len), true};
      return nullptr;
    }
  }
  if (t.db != 0) {
    std::string n = std::to_string(t.db);
    Reply r = command_on(l.get(), f, "SELECT %b", n.data(), n.size());
    if (!r) return nullptr;
    if (r->type == REDIS_REPLY_ERROR) {
      f = {std::string(r->str, r->len), true};
      return nullptr;
    }
  }
  return l;
}

// Gives `use` a link made with the current settings: a kept link when there
// is one, else (or after a kept link that the store had closed) one fresh
// link. `use` returns false when the link failed (it is freed, never
// reused). False when no attempt succeeded. One operation thus waits at most
// about twice the time limit (connect, then one command), and a store that
// did not answer is not asked again until the time limit has passed once
// more.
template <typename Use>
bool with_link(const Target& t, Failure& f, Use&& use) {
  if (store_down(t, f)) return false;
  if (Link l = take_idle(t.key)) {
    if (use(l.get())) {
      put_back(t.key, std::move(l));
      return true;
    }
    if (f.timed_out) {
      // A fresh link would wait just as long.
      mark_down(t, f);
      return false;
    }
    drop_idle(t.key);
  }
  Link l = open_link(t, f);
  if (l && use(l.get())) {
    put_back(t.key, std::move(l));
    return true;
  }
  if (!f.final) mark_down(t, f);
  return false;
}

// Runs one command. The reply may be an error reply; null with `f` set when
// no reply came.
Reply run(const Target& t, Failure& f, const char* fmt, auto... args) {
  Reply r;
  with_link(t, f, [&](redisContext* c) {
    r = command_on(c, f, fmt, args...);
    return r != nullptr;
  });
  return r;
}

// The next reply of a pipeline; null with `f` set when the link failed.
Reply next_reply(redisContext* c, Failure& f) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) {
    f = link_failure(c, errno);
    return nullptr;
  }
  return Reply(static_cast<redisReply*>(raw));
}

// ---- Local copies, kept coherent by the store's invalidation messages ----
//
// Per settings value, one invalidation connection turns on broadcast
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

constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(5);
constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";

std::atomic<std::uint64_t> local_reads{0};
std::atomic<std::uint64_t> store_reads{0};
std::atomic<std::uint64_t> last_version{0};
// Keys whose deletion did not reach the store yet (see keep_deletion).
std::atomic<std::size_t> pending_deletions{0};

struct Entry {
  std::shared_ptr<const std::string> text;  // null: the key was absent
  std::uint64_t version = 0;
  Clock::time_point until = Clock::time_point::max();
};

// A read that does not block: answered when PONG number `need` arrives.
struct Waiter {
  std::uint64_t need = 0;
  std::string key;
  LocalDone done;
};

// Waiters with their answers, called once the tracker's lock is released.
using Answers = std::vector<std::pair<LocalDone, std::optional<SharedCached>>>;

void answer_all(Answers& answers) {
  for (auto& [done, result] : answers) done(std::move(result));
  answers.clear();
}

struct Tracker {
  Target target;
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
  Clock::time_point ping_at{};  // when the PING in flight was sent
  std::vector<Waiter> waiters;
  std::uint64_t drops = 0;                               // every copy dropped
  std::unordered_map<std::string, std::uint64_t> marks;  // invalidations per key
  std::unordered_map<std::string, Entry> entries;
};

struct Trackers {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<Tracker>> by_target;
};

Trackers& trackers() {
  static Trackers* t = new Trackers;  // never destroyed: reader threads outlive main
  return *t;
}

Tracker& tracker_for(const Target& target) {
  Trackers& all = trackers();
  std::lock_guard lock(all.mu);
  auto& t = all.by_target[target.key];
  if (!t) {
    t = std::make_unique<Tracker>();
    t->target = target;
  }
  return *t;
}

Tracker* find_tracker(const std::string& key) {
  Trackers& all = trackers();
  std::lock_guard lock(all.mu);
  auto it = all.by_target.find(key);
  return it == all.by_target.end() ? nullptr : it->second.get();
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

// Sends the next PING on the invalidation connection; false when it could
// not be sent whole (then the connection is shut down and starts over).
bool send_ping_locked(Tracker& t) {
  const ssize_t n = ::send(t.fd, kPing.data(), kPing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(kPing.size())) {
    lose_locked(t);
    return false;
  }
  ++t.pings_sent;
  t.ping_at = Clock::now();
  return true;
}

bool ping_in_flight_locked(const Tracker& t) { return t.pongs_seen < t.pings_sent; }

// What a local read of `key` answers right now.
std::optional<SharedCached> local_copy_locked(Tracker& t, const std::string& key) {
  // A deletion still to be redone comes before any copy (read_shared).
  if (pending_deletions.load() != 0) return std::nullopt;
  auto it = t.entries.find(key);
  if (it == t.entries.end() || Clock::now() >= it->second.until) return std::nullopt;
  local_reads.fetch_add(1, std::memory_order_relaxed);
  const Entry& e = it->second;
  return SharedCached{e.text, e.text != nullptr, e.version};
}

// After a PONG: the waiters it answers, and the next PING for those still
// waiting.
void settle_waiters_locked(Tracker& t, Answers& answers) {
  std::erase_if(t.waiters, [&](Waiter& w) {
    if (w.need > t.pongs_seen) return false;
    answers.emplace_back(std::move(w.done), local_copy_locked(t, w.key));
    return true;
  });
  if (!t.waiters.empty() && !ping_in_flight_locked(t)) send_ping_locked(t);
}

// The connection is gone: no waiter can be answered from a copy.
void fail_waiters_locked(Tracker& t, Answers& answers) {
  for (Waiter& w : t.waiters) answers.emplace_back(std::move(w.done), std::nullopt);
  t.waiters.clear();
}

// Applies one message of the invalidation connection; false for anything
// this connection should never receive.
bool apply_locked(Tracker& t, const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 2 ||
      r->element[0]->type != REDIS_REPLY_STRING) {
    return false;
  }
  const std::string_view kind(r->element[0]->str, r->element[0]->len);
  if (kind == "pong") {
    ++t.pongs_seen;
    t.cv.notify_all();
    return true;
  }
  if (kind == "subscribe") return true;
  if (kind != "message" || r->elements != 3) return false;
  const redisReply* keys = r->element[2];
  if (keys->type != REDIS_REPLY_ARRAY) {
    drop_all_locked(t);  // null: the store was flushed
    return true;
  }
  for (std::size_t i = 0; i < keys->elements; ++i) {
    const redisReply* k = keys->element[i];
    if (k->type == REDIS_REPLY_STRING) {
      invalidate_locked(t, std::string(k->str, k->len));
    } else {
      drop_all_locked(t);
    }
  }
  return true;
}

// CLIENT ID, broadcast tracking redirected to this very connection, SUBSCRIBE.
bool subscribe(redisContext* c) {
  Failure f;
  Reply id = command_on(c, f, "CLIENT ID");
  if (!id || id->type != REDIS_REPLY_INTEGER) return false;
  const std::string own = std::to_string(id->integer);
  Reply on = command_on(c, f, "CLIENT TRACKING ON REDIRECT %b BCAST", own.data(), own.size());
  if (!on || on->type != REDIS_REPLY_STATUS) return false;
  Reply sub = command_on(c, f, "SUBSCRIBE __redis__:invalidate");
  if (!sub || sub->type != REDIS_REPLY_ARRAY || sub->elements != 3) return false;
  // Blocking reads with no time limit: a silent connection is caught by the
  // PING wait, which then shuts the socket down.
  constexpr timeval kNoLimit{0, 0};
  return redisSetTimeout(c, kNoLimit) == REDIS_OK && redisEnableKeepAlive(c) == REDIS_OK;
}

// Reader thread: one invalidation connection after another while they come
// up; exits when one cannot be made (the next read starts a new thread) and
// once CloseRedis was called.
void read_invalidations(Tracker* t) {
  // Looks at least this often whether a PING has gone unanswered too long.
  const int poll_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
      1000, std::max<std::chrono::milliseconds::rep>(10, t->target.timeout.count() / 2)));
  for (;;) {
    Failure f;
    Link l = closed.load() ? nullptr : open_link(t->target, f);
    if (l && !subscribe(l.get())) l.reset();
    {
      std::lock_guard lock(t->mu);
      if (!l || closed.load()) {
        t->running = false;
        t->next_start = Clock::now() + t->retry;
        t->retry = std::min<Clock::duration>(t->retry * 2, kLastRetry);
        t->cv.notify_all();
        return;
      }
      ++t->generation;
      t->up = true;
      t->fd = l->fd;
      t->pings_sent = 0;
      t->pongs_seen = 0;
      t->retry = kFirstRetry;
      drop_all_locked(*t);
    }
    Answers answers;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(l->reader, &raw) != REDIS_OK) break;
      if (raw == nullptr) {
        // Nothing buffered: wait for bytes, looking now and then whether a
        // PING has gone unanswered too long (a silent store: start over).
        pollfd p{l->fd, POLLIN, 0};
        const int n = ::poll(&p, 1, poll_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          std::unique_lock lock(t->mu);
          if (ping_in_flight_locked(*t) && Clock::now() - t->ping_at > t->target.timeout) {
            lock.unlock();
            // The reads waiting for this PING go to the store next: it will
            // not answer them either.
            mark_down(t->target, {"redis: no answer in time", false, true});
            break;
          }
          continue;
        }
        if (redisBufferRead(l.get()) != REDIS_OK) break;
        continue;
      }
      Reply r(static_cast<redisReply*>(raw));
      {
        std::lock_guard lock(t->mu);
        if (!apply_locked(*t, r.get())) break;
        settle_waiters_locked(*t, answers);
      }
      answer_all(answers);
    }
    {
      std::lock_guard lock(t->mu);
      t->up = false;
      t->fd = -1;
      ++t->generation;
      drop_all_locked(*t);
      fail_waiters_locked(*t, answers);
      t->cv.notify_all();
    }
    answer_all(answers);
  }
}

void ensure_reader_locked(Tracker& t) {
  if (t.running || closed.load() || Clock::now() < t.next_start) return;
  t.running = true;
  std::thread(read_invalidations, &t).detach();
}

enum class Sync { done, lost, timed_out };

// Waits until a PING sent after this call has come back on generation `gen`:
// then every invalidation queued before this call has been applied.
Sync sync_locked(Tracker& t, std::unique_lock<std::mutex>& lock, std::uint64_t gen) {
  const std::uint64_t need = t.pings_sent + 1;
  const auto deadline = Clock::now() + t.target.timeout;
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

// The server's own write: its key's copy goes, and no GET in flight may keep
// what it read before the write.
void forget(const Target& target, std::string_view key) {
  Tracker* t = find_tracker(target.key);
  if (t == nullptr) return;
  std::lock_guard lock(t->mu);
  invalidate_locked(*t, std::string(key));
}

// ---- Deletions that did not reach the store ----
//
// A save answers after deleting the lists it made stale; when the store could
// not be reached, the key is remembered here (in this process only) and
// deleted again before any read of the store is served, and by a background
// thread every second until it went through. A read of the key thus never
// gives the list from before that save.

constexpr auto kRedoEvery = std::chrono::seconds(1);

struct Deletions {
  std::mutex mu;
  std::condition_variable cv;
  // By settings value: the settings, and each key with the number of its
  // latest failure (a redo only clears a key that failed no later).
  std::unordered_map<std::string, std::pair<Target, std::unordered_map<std::string, std::uint64_t>>>
      by_target;
  std::uint64_t failures = 0;
  bool retrying = false;  // the background thread runs
  bool stop = false;
  std::thread thread;
};

Deletions& deletions() {
  static Deletions* d = new Deletions;  // never destroyed: its thread may run at exit
  return *d;
}

void retry_deletions();

void keep_deletion(const Target& target, std::string_view key, const std::string& why) {
  if (closed.load()) return;
  Deletions& d = deletions();
  {
    std::lock_guard lock(d.mu);
    auto& [settings, keys] = d.by_target[target.key];
    settings = target;
    if (keys.insert_or_assign(std::string(key), ++d.failures).second) {
      pending_deletions.fetch_add(1);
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
  if (pending_deletions.load() == 0) return true;
  Deletions& d = deletions();
  std::vector<std::string> words{"DEL"};
  std::vector<std::uint64_t> failures;
  {
    std::lock_guard lock(d.mu);
    auto it = d.by_target.find(target.key);
    if (it == d.by_target.end()) return true;
    for (const auto& [key, failure] : it->second.second) {
      words.push_back(key);
      failures.push_back(failure);
    }
  }
  Failure f;
  Reply r;
  with_link(target, f, [&](redisContext* c) {
    r = command_argv(c, f, words);
    return r != nullptr;
  });
  if (!r || r->type != REDIS_REPLY_INTEGER) return false;
  for (std::size_t i = 1; i < words.size(); ++i) forget(target, words[i]);
  {
    std::lock_guard lock(d.mu);
    auto it = d.by_target.find(target.key);
    if (it != d.by_target.end()) {
      auto& keys = it->second.second;
      for (std::size_t i = 1; i < words.size(); ++i) {
        auto k = keys.find(words[i]);
        if (k != keys.end() && k->second == failures[i - 1]) {
          keys.erase(k);
          pending_deletions.fetch_sub(1);
        }
      }
      if (keys.empty()) d.by_target.erase(it);
    }
  }
  base::log_line("Redis deletions retried: " + std::to_string(words.size() - 1));
  return true;
}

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

struct StoreRead {
  bool ok = false;  // a reply came
  std::shared_ptr<const std::string> text;
  long long pttl = -2;  // remaining milliseconds, -1 without expiry, -2 absent
};

// GET, and PTTL in the same round trip when the expiry is wanted.
StoreRead read_store(const Target& t, std::string_view key, bool with_ttl) {
  store_reads.fetch_add(1, std::memory_order_relaxed);
  StoreRead out;
  Failure f;
  Reply get, ttl;
  const bool replied = with_link(t, f, [&](redisContext* c) {
    redisAppendCommand(c, "GET %b", key.data(), key.size());
    if (with_ttl) redisAppendCommand(c, "PTTL %b", key.data(), key.size());
    get = next_reply(c, f);
    if (get && with_ttl) ttl = next_reply(c, f);
    return get && (ttl || !with_ttl);
  });
  if (!replied) return out;
  if (get->type == REDIS_REPLY_STRING) {
    out.text = std::make_shared<const std::string>(get->str, get->len);
  } else if (get->type != REDIS_REPLY_NIL) {
    return out;  // an error reply: a miss, not kept
  }
  if (with_ttl) {
    if (ttl->type != REDIS_REPLY_INTEGER) return out;
    out.pttl = ttl->integer;
  }
  out.ok = true;
  return out;
}

SharedCached read_shared(std::string_view key) {
  const Target target = read_target();
  // A deletion that did not reach the store first: until it has, the key may
  // hold a list older than a save that was answered.
  if (!redo_deletions(target)) return {};
  Tracker& t = tracker_for(target);
  std::string name(key);
  std::unique_lock lock(t.mu);
  ensure_reader_locked(t);
  bool keep = false;
  std::uint64_t gen = 0, drops = 0, mark = 0;
  if (t.up) {
    gen = t.generation;
    switch (sync_locked(t, lock, gen)) {
      case Sync::done:
        if (auto copy = local_copy_locked(t, name)) return *copy;
        keep = true;
        drops = t.drops;
        mark = t.marks[name];
        break;
      case Sync::timed_out:
        // The store did not answer a PING: a GET would wait as long again.
        lock.unlock();
        mark_down(target, {"redis: no answer in time", false, true});
        return {};
      case Sync::lost:
        break;
    }
  }
  lock.unlock();

  const auto sent = Clock::now();
  StoreRead r = read_store(target, key, keep);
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

void SetRedis(std::string_view key, std::string_view json, std::chrono::seconds expire) {
  const Target target = read_target();
  forget(target, key);
  Failure f;
  Reply r;
  if (expire.count() > 0) {
    std::string ex = std::to_string(expire.count());
    r = run(target, f, "SET %b %b EX %b", key.data(), key.size(), json.data(), json.size(),
            ex.data(), ex.size());
  } else {
    r = run(target, f, "SET %b %b", key.data(), key.size(), json.data(), json.size());
  }
  forget(target, key);
  if (!r) base::abort_request(f.text);
  if (r->type == REDIS_REPLY_ERROR) base::abort_request(std::string(r->str, r->len));
}

Cached GetRedis(std::string_view key) {
  SharedCached r = read_shared(key);
  if (!r.found) return {};
  return {*r.text, true};
}

SharedCached GetRedisShared(std::string_view key) { return read_shared(key); }

void GetRedisLocal(std::string_view key, LocalDone done) {
  const Target target = read_target();
  Tracker& t = tracker_for(target);
  {
    std::lock_guard lock(t.mu);
    ensure_reader_locked(t);
    // Without a copy now, the PING cannot bring one: a copy is only stored
    // by a read that went to the store. Deletions still to be redone go
    // first, on the blocking path.
    if (t.up && pending_deletions.load() == 0 && t.entries.contains(std::string(key))) {
      // A PING in flight may have passed the store before this call: then
      // this read waits for the next one, sent when that one is back.
      std::uint64_t need = 0;
      if (ping_in_flight_locked(t)) {
        need = t.pings_sent + 1;
      } else if (send_ping_locked(t)) {
        need = t.pings_sent;
      }
      if (need != 0) {
        t.waiters.push_back({need, std::string(key), std::move(done)});
        return;
      }
    }
  }
  done(std::nullopt);
}

RedisReadCounts GetRedisReadCounts() {
  return {local_reads.load(std::memory_order_relaxed), store_reads.load(std::memory_order_relaxed)};
}

std::int64_t DeleteRedis(std::string_view key) {
  const Target target = read_target();
  forget(target, key);
  Failure f;
  Reply r = run(target, f, "DEL %b", key.data(), key.size());
  // An error reply (a store still loading its data, a refused password) left
  // the key in place just as no reply did.
  if (!r || r->type != REDIS_REPLY_INTEGER) {
    const bool error_reply = r && r->type == REDIS_REPLY_ERROR;
    keep_deletion(target, key,
                  error_reply ? std::string(r->str, r->len)
                  : r         ? "unexpected reply"
                              : f.text);
  }
  forget(target, key);
  if (!r || r->type != REDIS_REPLY_INTEGER) return 0;
  return r->integer;
}

void CloseRedis() {
  Deletions& d = deletions();
  // A last try for the deletions still kept: nobody here redoes them later.
  std::vector<Target> targets;
  {
    std::lock_guard lock(d.mu);
    for (const auto& [key, entry] : d.by_target) targets.push_back(entry.first);
  }
  for (const Target& t : targets) redo_deletions(t);

  closed.store(true);
  std::thread retrier;
  {
    std::lock_guard lock(d.mu);
    d.stop = true;
    retrier = std::move(d.thread);
  }
  d.cv.notify_all();
  if (retrier.joinable()) retrier.join();

  std::vector<Tracker*> all;
  {
    Trackers& ts = trackers();
    std::lock_guard lock(ts.mu);
    for (auto& [key, t] : ts.by_target) all.push_back(t.get());
  }
  for (Tracker* t : all) {
    std::unique_lock lock(t->mu);
    lose_locked(*t);
    // A reader still connecting gives up within a few time limits.
    t->cv.wait_for(lock, 5 * t->target.timeout + std::chrono::seconds(1),
                   [t] { return !t->running; });
  }

  std::unordered_map<std::string, std::vector<Link>> idle;  // freed outside the lock
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  idle.swap(p.idle);
}

}  // namespace redis
