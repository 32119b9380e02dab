#include "helpers/redis.hpp"

#include <hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "web/context.hpp"
#include "web/dotenv.hpp"

namespace helpers {
namespace {

constexpr std::size_t kMaxIdlePerTarget = 16;
constexpr int kRetries = 3;
constexpr timeval kConnectTimeout{5, 0};
constexpr timeval kCommandTimeout{3, 0};

struct Target {
  std::string host;
  int port = 6379;
  std::string password;
  long long db = 0;
  std::string key;  // identifies the pool of links made with these settings
};

Target read_target() {
  Target t;
  std::string addr = web::env("DB_REDIS_HOST");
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
  t.password = web::env("DB_REDIS_PASSWORD");
  std::string name = web::env("DB_REDIS_NAME");
  long long n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  t.db = (!name.empty() && ec == std::errc() && end == name.data() + name.size()) ? n : 0;
  t.key = addr + '\x1f' + t.password + '\x1f' + std::to_string(t.db);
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
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: links may be in use at exit
  return *p;
}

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
  std::lock_guard lock(p.mu);
  auto& list = p.idle[key];
  if (list.size() < kMaxIdlePerTarget) list.push_back(std::move(l));
}

struct Failure {
  std::string text;
  bool final = false;  // the store refused (an error reply): retrying cannot help
};

Reply command_on(redisContext* c, Failure& f, const char* fmt, auto... args) {
  Reply r(static_cast<redisReply*>(redisCommand(c, fmt, args...)));
  if (!r) {
    f = {c->errstr[0] != 0 ? c->errstr : "redis: connection failed", false};
  }
  return r;
}

// Opens a link with the settings applied (AUTH, SELECT).
Link open_link(const Target& t, Failure& f) {
  Link l(redisConnectWithTimeout(t.host.c_str(), t.port, kConnectTimeout));
  if (!l) {
    f = {"redis: cannot allocate a connection", false};
    return nullptr;
  }
  if (l->err != 0) {
    f = {l->errstr, false};
    return nullptr;
  }
  if (redisSetTimeout(l.get(), kCommandTimeout) != REDIS_OK) {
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
// is one, up to kRetries more attempts on fresh links after a failed link.
// `use` returns false when the link failed (it is freed, never reused). False
// when no attempt succeeded.
template <typename Use>
bool with_link(const Target& t, Failure& f, Use&& use) {
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    Link l = attempt == 0 ? take_idle(t.key) : nullptr;
    if (!l) l = open_link(t, f);
    if (!l) {
      if (f.final) return false;
      continue;
    }
    if (!use(l.get())) continue;
    put_back(t.key, std::move(l));
    return true;
  }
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

// The next reply of a pipeline; null when the link failed.
Reply next_reply(redisContext* c) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) return nullptr;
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
// connection drops every copy; nothing is served until a new connection is
// up (a new generation). A key with an expiry is served locally no longer
// than its remaining time counted from before the GET was sent.

using Clock = std::chrono::steady_clock;

constexpr auto kSyncWait = std::chrono::seconds(3);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr auto kLastRetry = std::chrono::seconds(30);
constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";

std::atomic<std::uint64_t> local_reads{0};
std::atomic<std::uint64_t> store_reads{0};
std::atomic<std::uint64_t> last_version{0};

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
    ::shutdown(t.fd, SHUT_RDWR);
    return false;
  }
  ++t.pings_sent;
  t.ping_at = Clock::now();
  return true;
}

bool ping_in_flight_locked(const Tracker& t) { return t.pongs_seen < t.pings_sent; }

// What a local read of `key` answers right now.
std::optional<SharedCached> local_copy_locked(Tracker& t, const std::string& key) {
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
// up; exits when one cannot be made (the next read starts a new thread).
void read_invalidations(Tracker* t) {
  for (;;) {
    Failure f;
    Link l = open_link(t->target, f);
    if (!l || !subscribe(l.get())) {
      std::lock_guard lock(t->mu);
      t->running = false;
      t->next_start = Clock::now() + t->retry;
      t->retry = std::min<Clock::duration>(t->retry * 2, kLastRetry);
      return;
    }
    {
      std::lock_guard lock(t->mu);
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
        // Nothing buffered: wait for bytes, looking every second whether a
        // PING has gone unanswered too long (a silent store: start over).
        pollfd p{l->fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          std::lock_guard lock(t->mu);
          if (ping_in_flight_locked(*t) && Clock::now() - t->ping_at > kSyncWait) break;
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
  if (t.running || Clock::now() < t.next_start) return;
  t.running = true;
  std::thread(read_invalidations, &t).detach();
}

// Waits until a PING sent after this call has come back on generation `gen`:
// then every invalidation queued before this call has been applied.
bool sync_locked(Tracker& t, std::unique_lock<std::mutex>& lock, std::uint64_t gen) {
  const std::uint64_t need = t.pings_sent + 1;
  const auto deadline = Clock::now() + kSyncWait;
  while (t.up && t.generation == gen && t.pongs_seen < need) {
    // One PING in flight at a time, shared by everyone waiting for it.
    if (t.pings_sent < need && !ping_in_flight_locked(t) && !send_ping_locked(t)) return false;
    if (t.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (t.up && t.generation == gen) ::shutdown(t.fd, SHUT_RDWR);  // silent: start over
      return false;
    }
  }
  return t.up && t.generation == gen && t.pongs_seen >= need;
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
    get = next_reply(c);
    if (get && with_ttl) ttl = next_reply(c);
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
  Tracker& t = tracker_for(target);
  std::string name(key);
  std::unique_lock lock(t.mu);
  ensure_reader_locked(t);
  bool keep = false;
  std::uint64_t gen = 0, drops = 0, mark = 0;
  if (t.up) {
    gen = t.generation;
    if (sync_locked(t, lock, gen)) {
      if (auto copy = local_copy_locked(t, name)) return *copy;
      keep = true;
      drops = t.drops;
      mark = t.marks[name];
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

// The server's own write: its key's copy goes, and no GET in flight may keep
// what it read before the write.
void forget(const Target& target, std::string_view key) {
  Tracker* t = find_tracker(target.key);
  if (t == nullptr) return;
  std::lock_guard lock(t->mu);
  invalidate_locked(*t, std::string(key));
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
  if (!r) web::abort_request(f.text);
  if (r->type == REDIS_REPLY_ERROR) web::abort_request(std::string(r->str, r->len));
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
    // by a read that went to the store.
    if (t.up && t.entries.contains(std::string(key))) {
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
  forget(target, key);
  if (!r || r->type != REDIS_REPLY_INTEGER) return 0;
  return r->integer;
}

}  // namespace helpers
