#include "helpers/redis.hpp"

#include <hiredis.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Runs one command with the current settings: a kept link when there is one,
// up to kRetries more attempts on fresh links after a failed link. The reply
// may be an error reply; null with `f` set when no reply came.
Reply run(Failure& f, const char* fmt, auto... args) {
  Target t = read_target();
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    Link l = attempt == 0 ? take_idle(t.key) : nullptr;
    if (!l) l = open_link(t, f);
    if (!l) {
      if (f.final) return nullptr;
      continue;
    }
    Reply r = command_on(l.get(), f, fmt, args...);
    if (!r) continue;  // the link failed: it is freed here, never reused
    put_back(t.key, std::move(l));
    return r;
  }
  return nullptr;
}

}  // namespace

void SetRedis(std::string_view key, std::string_view json, std::chrono::seconds expire) {
  Failure f;
  Reply r;
  if (expire.count() > 0) {
    std::string ex = std::to_string(expire.count());
    r = run(f, "SET %b %b EX %b", key.data(), key.size(), json.data(), json.size(), ex.data(),
            ex.size());
  } else {
    r = run(f, "SET %b %b", key.data(), key.size(), json.data(), json.size());
  }
  if (!r) web::abort_request(f.text);
  if (r->type == REDIS_REPLY_ERROR) web::abort_request(std::string(r->str, r->len));
}

Cached GetRedis(std::string_view key) {
  Failure f;
  Reply r = run(f, "GET %b", key.data(), key.size());
  if (!r || r->type != REDIS_REPLY_STRING) return {};
  return {std::string(r->str, r->len), true};
}

std::int64_t DeleteRedis(std::string_view key) {
  Failure f;
  Reply r = run(f, "DEL %b", key.data(), key.size());
  if (!r || r->type != REDIS_REPLY_INTEGER) return 0;
  return r->integer;
}

}  // namespace helpers
