// Links to the store: the settings of an operation, a small pool of kept
// links per settings value, the outage memory, and one command or pipeline
// on a link.
#include <hiredis.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dotenv.hpp"
#include "base/text.hpp"
#include "store/redis_internal.hpp"

namespace redis {
namespace {

constexpr std::size_t kMaxIdlePerTarget = 16;

timeval to_timeval(std::chrono::milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

// A whole positive number of milliseconds; anything else gives the default.
std::chrono::milliseconds read_timeout() {
  const auto ms = base::whole_number(base::env("VEXO4D_REDIS_TIMEOUT_MS"), 1,
                                     std::numeric_limits<std::int64_t>::max());
  return ms ? std::chrono::milliseconds(*ms) : kDefaultTimeout;
}

}  // namespace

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

std::atomic<Cache*> live{nullptr};

Cache& cache() { return *live.load(); }

namespace {

Pool& pool() { return cache().links; }

}  // namespace

namespace {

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
  if (cache().closed.load()) {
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

bool store_down(const Target& t, Failure& f) {
  if (cache().closed.load()) {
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

}  // namespace

void mark_down(const Target& t, const Failure& f) {
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    p.down[t.key] = {Clock::now() + t.timeout, f.text};
  }
  note_loss(t);
}

void note_loss(const Target& t) {
  {
    Pool& p = pool();
    std::lock_guard lock(p.identity_mu);
    p.seen[t.key].lost = true;
  }
  // A kept link would skip the check that the next new link makes.
  drop_idle(t.key);
}

// What a link that gave no reply says about the store.
Failure link_failure(const redisContext* c, int err) {
  // A time limit that ran out shows as EAGAIN on the blocking socket.
  const bool timed_out = c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK);
  if (timed_out) return {"redis: no answer in time", false, true};
  return {c->errstr[0] != 0 ? c->errstr : "redis: connection failed", false};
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

// Opens a link with the settings applied (AUTH, SELECT) and the store's
// identity checked.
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
  if (!check_identity(l.get(), t, f)) return nullptr;
  return l;
}

// Gives `use` a link made with the current settings: a kept link when there
// is one, else (or after a kept link that the store had closed) one fresh
// link. `use` returns false when the link failed (it is freed, never
// reused). False when no attempt succeeded. One operation thus waits at most
// about twice the time limit (connect, then one command), and a store that
// did not answer is not asked again until the time limit has passed once
// more.
bool with_link(const Target& t, Failure& f, const std::function<bool(redisContext*)>& use) {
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
    note_loss(t);
  }
  Link l = open_link(t, f);
  if (l && use(l.get())) {
    put_back(t.key, std::move(l));
    return true;
  }
  if (!f.final) mark_down(t, f);
  return false;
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

void drop_all_links() {
  std::unordered_map<std::string, std::vector<Link>> idle;  // freed outside the lock
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  idle.swap(p.idle);
}

}  // namespace redis
