// Test helper: a redis-server of the test's own on a free port, for faults
// (freezing, passwords) that the shared store must not see. Killed with the
// object.
#pragma once

#include <gtest/gtest.h>
#include <hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "store/runtime.hpp"

struct OwnRedis {
  pid_t pid = -1;
  int port = 0;
  OwnRedis() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(s);
    const std::string p = std::to_string(port);
    const char* argv[] = {"redis-server", "--port",    p.c_str(),   "--bind",
                          "127.0.0.1",    "--save",    "",          "--appendonly",
                          "no",           "--logfile", "/dev/null", nullptr};
    if (posix_spawnp(&pid, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid = -1;
      return;
    }
    for (int i = 0; i < 200; ++i) {
      redisContext* c = redisConnect("127.0.0.1", port);
      const bool up = c != nullptr && c->err == 0;
      redisFree(c);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~OwnRedis() {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;
};

// Redis settings pointed at an OwnRedis (database 0, a 300 ms time limit),
// and a plain connection of the test's own to it, while this lives.
struct UsingOwnRedis {
  redis::Settings settings;
  redisContext* c;
  explicit UsingOwnRedis(const OwnRedis& r)
      : settings{.address = "127.0.0.1:" + std::to_string(r.port),
                 .password = {},
                 .db = 0,
                 .sentinels = {},
                 .master = {},
                 .timeout = std::chrono::milliseconds(300),
                 .value_limit = redis::Settings{}.value_limit},
        c(redisConnect("127.0.0.1", r.port)) {}
  ~UsingOwnRedis() { redisFree(c); }
  // A store's settings with this Redis (the database's left empty: such a
  // store is never opened, only built).
  store::Settings store() const {
    store::Settings s;
    s.cache = settings;
    return s;
  }
  UsingOwnRedis(const UsingOwnRedis&) = delete;
  UsingOwnRedis& operator=(const UsingOwnRedis&) = delete;
};

// One plain command on a connection of the test's own; the reply as text.
inline std::string reply_text(redisContext* c, const char* command) {
  auto* r = static_cast<redisReply*>(redisCommand(c, command));
  if (r == nullptr) return "(no reply)";
  std::string out = r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                    : r->str != nullptr            ? std::string(r->str, r->len)
                                                   : "(nil)";
  freeReplyObject(r);
  return out;
}

// A test on a store whose Redis half is an OwnRedis of its own, started for
// each test; skipped where redis-server cannot be started.
class OwnRedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (store_.pid <= 0) GTEST_SKIP() << "redis-server could not be started";
    using_.emplace(store_);
    owner_.emplace(using_->store());
  }
  void TearDown() override {
    owner_.reset();
    using_.reset();
  }
  redis::Cache& cache() { return *owner_->cache; }
  // A command on a link of the test's own, the reply as text.
  std::string run(const std::string& command) { return reply_text(using_->c, command.c_str()); }

  OwnRedis store_;
  std::optional<UsingOwnRedis> using_;
  std::optional<store::Runtime> owner_;
};
