// Links to the store: its address from the settings, a small pool of kept
// links, the outage memory, and one command or pipeline on a link.
#include <hiredis.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "store/redis_internal.hpp"

namespace redis {
namespace {

constexpr std::size_t kMaxIdle = 16;

timeval to_timeval(std::chrono::milliseconds d) {
  return {static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
}

}  // namespace

namespace {

// "host:port" apart; "[::1]:6379" names an IPv6 address. A port that is not a
// number is left for the connection to refuse.
std::pair<std::string, int> split_address(const std::string& addr, int port) {
  std::string host = addr;
  auto colon = addr.rfind(':');
  if (colon != std::string::npos) {
    host = addr.substr(0, colon);
    std::string_view text(addr.data() + colon + 1, addr.size() - colon - 1);
    int p = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), p);
    port = (ec == std::errc() && end == text.data() + text.size()) ? p : -1;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, port};
}

}  // namespace

Target make_target(const Settings& s) {
  Target t;
  std::tie(t.host, t.port) = split_address(s.address, t.port);
  for (const auto& sentinel : s.sentinels) t.sentinels.push_back(split_address(sentinel, 26379));
  t.master = s.master;
  t.password = s.password;
  t.db = s.db;
  t.timeout = s.timeout;
  return t;
}

namespace {

Link take_idle(Cache& c) {
  Pool& p = c.links;
  std::lock_guard lock(p.mu);
  if (p.idle.empty()) return nullptr;
  Link l = std::move(p.idle.back());
  p.idle.pop_back();
  return l;
}

void put_back(Cache& c, Link l) {
  Pool& p = c.links;
  std::vector<Link> freed;  // freed outside the lock
  std::lock_guard lock(p.mu);
  if (c.closed.load()) {
    freed.push_back(std::move(l));
    return;
  }
  if (p.idle.size() < kMaxIdle) p.idle.push_back(std::move(l));
}

// The kept links once one of them was found closed by the store (a restart
// closes them all): each would otherwise cost a failed try.
void drop_idle(Cache& c) {
  std::vector<Link> freed;
  Pool& p = c.links;
  std::lock_guard lock(p.mu);
  freed.swap(p.idle);
}

bool store_down(Cache& c, Failure& f) {
  if (c.closed.load()) {
    f = {"redis: connections closed", true, false, true};
    return true;
  }
  Pool& p = c.links;
  std::lock_guard lock(p.mu);
  if (!p.down) return false;
  if (Clock::now() >= p.down->until) {
    p.down.reset();
    return false;
  }
  f = {p.down->text, false};
  return true;
}

}  // namespace

void mark_down(Cache& c, const Failure& f) {
  {
    Pool& p = c.links;
    std::lock_guard lock(p.mu);
    p.down = Pool::Outage{Clock::now() + c.target.timeout, f.text};
  }
  note_loss(c);
}

void note_loss(Cache& c) {
  // The primary may have moved: the next new link asks the Sentinels again.
  if (!c.target.sentinels.empty()) {
    std::lock_guard lock(c.primary.mu);
    c.primary.known = false;
  }
  {
    Pool& p = c.links;
    std::lock_guard lock(p.identity_mu);
    p.seen.lost = true;
  }
  // A kept link would skip the check that the next new link makes.
  drop_idle(c);
}

// What a link that gave no reply says about the store.
Failure link_failure(const redisContext* c, int err) {
  // A time limit that ran out shows as EAGAIN on the blocking socket.
  const bool timed_out = c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK);
  if (timed_out) return {"redis: no answer in time", false, true};
  return {c->errstr[0] != 0 ? c->errstr : "redis: connection failed", false};
}

store::Fault fault_of(const Failure& f) {
  using Kind = store::Fault::Kind;
  const Kind kind = f.closed      ? Kind::closed
                    : f.timed_out ? Kind::timed_out
                    : f.final     ? Kind::refused
                                  : Kind::broken;
  return {kind, f.text};
}

Reply checked_reply(Reply r, Failure& f) {
  constexpr std::string_view kReadOnly = "READONLY";
  if (r && r->type == REDIS_REPLY_ERROR &&
      std::string_view(r->str, r->len).substr(0, kReadOnly.size()) == kReadOnly) {
    f = {std::string(r->str, r->len), false};
    f.replica = true;
    return nullptr;
  }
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
  return checked_reply(std::move(r), f);
}

namespace {

// The primary's address, asked of the Sentinels (each in turn, the first that
// names one) when it is not known; false with `f` set when none did.
bool primary_address(Cache& cache, std::string& host, int& port, Failure& f) {
  const Target& t = cache.target;
  // Held while asking: a link opened meanwhile takes the answer.
  std::lock_guard lock(cache.primary.mu);
  if (cache.primary.known) {
    host = cache.primary.host;
    port = cache.primary.port;
    return true;
  }
  f = {"redis: no Sentinel named the primary of \"" + t.master + "\"", false};
  for (const auto& [sentinel_host, sentinel_port] : t.sentinels) {
    Link l(redisConnectWithTimeout(sentinel_host.c_str(), sentinel_port, to_timeval(t.timeout)));
    if (!l || l->err != 0 || redisSetTimeout(l.get(), to_timeval(t.timeout)) != REDIS_OK) continue;
    Failure ignored;
    Reply r = command_on(l.get(), ignored, "SENTINEL get-master-addr-by-name %b", t.master.data(),
                         t.master.size());
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 ||
        r->element[0]->type != REDIS_REPLY_STRING || r->element[1]->type != REDIS_REPLY_STRING) {
      continue;
    }
    const std::string named(r->element[0]->str, r->element[0]->len);
    int named_port = 0;
    const std::string_view p(r->element[1]->str, r->element[1]->len);
    std::from_chars(p.data(), p.data() + p.size(), named_port);
    if (named != cache.primary.host || named_port != cache.primary.port) {
      base::log_line(
          "Redis: the primary of \"" + t.master + "\" is " +
          base::host_port_text(named, static_cast<unsigned>(named_port)) + " (Sentinel " +
          base::host_port_text(sentinel_host, static_cast<unsigned>(sentinel_port)) + ")");
    }
    cache.primary.host = named;
    cache.primary.port = named_port;
    cache.primary.known = true;
    host = named;
    port = named_port;
    return true;
  }
  return false;
}

// Whether a link's store is a primary (ROLE), as the Sentinels said: one that
// was demoted since is asked again.
bool is_primary(Cache& cache, redisContext* c, Failure& f) {
  Reply r = command_on(c, f, "ROLE");
  if (!r) return false;
  constexpr std::string_view kMaster = "master";
  if (r->type == REDIS_REPLY_ARRAY && r->elements > 0 &&
      r->element[0]->type == REDIS_REPLY_STRING &&
      std::string_view(r->element[0]->str, r->element[0]->len) == kMaster) {
    return true;
  }
  f = {"redis: the store the Sentinels named is no primary (yet)", false};
  std::lock_guard lock(cache.primary.mu);
  cache.primary.known = false;
  return false;
}

}  // namespace

std::string Primary(Cache& cache) {
  if (cache.target.sentinels.empty()) return {};
  std::lock_guard lock(cache.primary.mu);
  if (!cache.primary.known) return {};
  return base::host_port_text(cache.primary.host, static_cast<unsigned>(cache.primary.port));
}

// Opens a link with the settings applied (AUTH, SELECT) and the store's
// identity checked.
Link open_link(Cache& cache, Failure& f) {
  const Target& t = cache.target;
  std::string host = t.host;
  int port = t.port;
  if (!t.sentinels.empty() && !primary_address(cache, host, port, f)) return nullptr;
  Link l(redisConnectWithTimeout(host.c_str(), port, to_timeval(t.timeout)));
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
  if (!t.sentinels.empty() && !is_primary(cache, l.get(), f)) return nullptr;
  if (!check_identity(cache, l.get(), f)) return nullptr;
  return l;
}

// Gives `use` a link: a kept link when there is one, else (or after a kept link that the store had
// closed) one fresh link. `use` returns false when the link failed (it is freed, never reused).
// False when no attempt succeeded. One operation thus waits at most about twice the time limit
// (connect, then one command), and a store that did not answer is not asked again until the time
// limit has passed once more.
bool with_link(Cache& c, Failure& f, const std::function<bool(redisContext*)>& use) {
  if (store_down(c, f)) {
    if (!f.closed) c.failures.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (Link l = take_idle(c)) {
    if (use(l.get())) {
      put_back(c, std::move(l));
      return true;
    }
    if (f.timed_out) {
      // A fresh link would wait just as long.
      c.failures.fetch_add(1, std::memory_order_relaxed);
      mark_down(c, f);
      return false;
    }
    note_loss(c);
  }
  Link l = open_link(c, f);
  if (l && use(l.get())) {
    put_back(c, std::move(l));
    return true;
  }
  c.failures.fetch_add(1, std::memory_order_relaxed);
  if (!f.final) mark_down(c, f);
  return false;
}

// The next reply of a pipeline; null with `f` set when the link failed.
Reply next_reply(redisContext* c, Failure& f) {
  void* raw = nullptr;
  if (redisGetReply(c, &raw) != REDIS_OK) {
    f = link_failure(c, errno);
    return nullptr;
  }
  return checked_reply(Reply(static_cast<redisReply*>(raw)), f);
}

void drop_all_links(Cache& c) {
  std::vector<Link> idle;  // freed outside the lock
  Pool& p = c.links;
  std::lock_guard lock(p.mu);
  idle.swap(p.idle);
}

}  // namespace redis
