// The transport in this process, on a free port: what escapes the chain ends
// one request and the process serves on; SIGTERM ends serve() cleanly; two
// servers, each with its own runtime, serve side by side.
#include "web/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "web/prefix.hpp"
#include "web/runtime.hpp"

namespace {

using namespace std::chrono_literals;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Sends one request on a fresh connection and reads until the server closes.
std::string round_trip(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, std::size_t(n));
  ::close(fd);
  return out;
}

std::string post(const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

const web::App& faulty_app() {
  static const web::App app{{
      {{"POST"}, "/api/fine", {}, [](web::Context& c) { web::reply(c, 200, "", "fine"); }},
      // A local answer runs outside the recovery stage, on the I/O thread.
      {{"POST"},
       "/api/broken-try",
       {},
       [](web::Context& c) { web::reply(c, 200, "", "handler ran"); },
       web::Runs::Blocking,
       [](web::Context&, web::Done) { throw std::runtime_error("local answer broke"); }},
  }};
  return app;
}

constexpr web::RuntimeSettings kSmall{.store = {.usual = 2, .most = 4},
                                      .disk = {.usual = 1, .most = 2}};

// A connection to `port` once the server listens there; -1 when it never does.
int connect_when_listening(std::uint16_t port) {
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; ++i) {
    fd = connect_to(port);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  return fd;
}

// Serves on `port` from another thread; true once the port takes connections.
bool serve_in_background(web::Server& server, std::uint16_t port,
                         std::future<web::Served>& served) {
  served = std::async(std::launch::async, [&server, port] { return server.serve(port); });
  const int probe = connect_when_listening(port);
  if (probe < 0) return false;
  ::close(probe);
  return true;
}

// Ends a server started so with SIGTERM: it drains, every request answered.
void drain(std::future<web::Served>& served) {
  std::raise(SIGTERM);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), web::Served::drained);
}

TEST(Server, AFaultOutsideRecoveryEndsThatRequestOnlyAndShutdownDrains) {
  web::Runtime runtime(kSmall);
  const std::uint16_t port = free_port();
  testing::internal::CaptureStderr();
  web::Server server(runtime, faulty_app(), web::Limits{});
  std::future<web::Served> served;
  ASSERT_TRUE(serve_in_background(server, port, served));

  const std::string broken = round_trip(port, post("/api/broken-try"));
  EXPECT_EQ(broken.substr(0, 12), "HTTP/1.1 500") << broken;
  EXPECT_NE(broken.find("Connection: close\r\n"), std::string::npos) << broken;
  EXPECT_TRUE(broken.ends_with("\r\n\r\nlocal answer broke")) << broken;
  // The process serves on, on this connection's thread and others.
  for (int i = 0; i < 4; ++i) {
    const std::string fine = round_trip(port, post("/api/fine"));
    EXPECT_TRUE(fine.starts_with("HTTP/1.1 200") && fine.ends_with("fine")) << fine;
  }

  // A job that throws on a worker is logged and the worker takes the next one.
  runtime.store.run([] { throw std::runtime_error("job broke"); });
  std::promise<void> next;
  runtime.store.run([&next] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);

  std::raise(SIGTERM);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), web::Served::drained);
  EXPECT_LT(connect_to(port), 0);  // the listener is closed
  const std::string log = testing::internal::GetCapturedStderr();
  const auto once = [&log](const std::string& text) {
    const auto at = log.find(text);
    return at != std::string::npos && log.find(text, at + 1) == std::string::npos;
  };
  EXPECT_TRUE(once("request failed outside recovery: POST /api/broken-try: local answer broke"))
      << log;
  EXPECT_TRUE(once("worker: a job failed: job broke")) << log;
  // 0 is the drain that answered every request; its log line is written by
  // the server's main once every owner has ended (tests/e2e/test_shutdown.py).
  EXPECT_EQ(log.find(web::kShutDownLine), std::string::npos) << log;
}

// Local answers given before the try returns, later from another thread,
// or not at all: each reply is the one its answer (or the route's handler)
// writes, request after request.
TEST(Server, LocalAnswersGivenAtOnceOrLaterAreReplied) {
  const auto answer = [](std::string text) {
    return [text](web::Context& c) { web::reply(c, 200, "", text); };
  };
  const web::App app{{
      {{"POST"},
       "/api/at-once",
       {},
       answer("handler ran"),
       web::Runs::Blocking,
       [answer](web::Context&, web::Done done) { done(answer("at once")); }},
      {{"POST"},
       "/api/later",
       {},
       answer("handler ran"),
       web::Runs::Blocking,
       [answer](web::Context&, web::Done done) {
         std::thread([answer, done = std::move(done)] {
           std::this_thread::sleep_for(5ms);
           done(answer("later"));
         }).detach();
       }},
      {{"POST"},
       "/api/none",
       {},
       answer("handler ran"),
       web::Runs::Blocking,
       [](web::Context&, web::Done done) { done(nullptr); }},
  }};
  web::Runtime runtime(kSmall);
  const std::uint16_t port = free_port();
  web::Server server(runtime, app, web::Limits{});
  std::future<web::Served> served;
  ASSERT_TRUE(serve_in_background(server, port, served));
  for (int i = 0; i < 3; ++i) {
    for (const auto& [path, body] : {std::pair{"/api/at-once", "at once"},
                                     {"/api/later", "later"},
                                     {"/api/none", "handler ran"}}) {
      const std::string reply = round_trip(port, post(path));
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200") && reply.ends_with(body)) << path << reply;
    }
  }
  drain(served);
}

// Many waits answered at once from another thread (as the store's reader
// answers all the reads one PING served): each request is replied with its
// own answer, round after round.
TEST(Server, WaitsAnsweredTogetherAreEachRepliedWithTheirOwnAnswer) {
  constexpr int kClients = 32;
  struct Parked {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, web::Done>> waits;
  } parked;
  const web::App app{{
      {{"POST"},
       "/api/burst",
       {},
       [](web::Context& c) { web::reply(c, 200, "", "handler ran"); },
       web::Runs::Blocking,
       [&parked](web::Context& c, web::Done done) {
         std::lock_guard lock(parked.mu);
         parked.waits.emplace_back(std::string(c.header("X-Id")), std::move(done));
         parked.cv.notify_all();
       }},
  }};
  web::Runtime runtime(kSmall);
  const std::uint16_t port = free_port();
  web::Server server(runtime, app, web::Limits{});
  std::future<web::Served> served;
  ASSERT_TRUE(serve_in_background(server, port, served));
  for (int round = 0; round < 4; ++round) {
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < kClients; ++i) {
      replies.push_back(std::async(std::launch::async, [port, i] {
        return round_trip(port,
                          "POST /api/burst HTTP/1.1\r\nHost: x\r\nX-Id: " + std::to_string(i) +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }));
    }
    std::vector<std::pair<std::string, web::Done>> waits;
    {
      std::unique_lock lock(parked.mu);
      ASSERT_TRUE(parked.cv.wait_for(lock, 10s, [&] { return parked.waits.size() == kClients; }));
      waits.swap(parked.waits);
    }
    std::thread([&waits] {
      for (auto& [id, done] : waits) {
        done([text = "answer " + id](web::Context& c) { web::reply(c, 200, "", text); });
      }
    }).join();
    for (int i = 0; i < kClients; ++i) {
      const std::string reply = replies[i].get();
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200") &&
                  reply.ends_with("answer " + std::to_string(i)))
          << round << " " << i << " " << reply;
    }
  }
  drain(served);
}

int open_descriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
  return n;
}

// Out of descriptors: accept fails while another process's burst of
// connections waits in the backlog. The server pauses and retries, says so
// once, keeps what it serves, and serves new connections once descriptors
// are free again.
TEST(Server, AFailingAcceptPausesAndServingGoesOn) {
  web::Runtime runtime(kSmall);
  const std::uint16_t port = free_port();
  testing::internal::CaptureStderr();
  web::Server server(runtime, faulty_app(), web::Limits{});
  auto served = std::async(std::launch::async, [&server, port] { return server.serve(port); });
  const int kept = connect_when_listening(port);
  ASSERT_GE(kept, 0);

  rlimit usual{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
  rlimit low = usual;
  low.rlim_cur = static_cast<rlim_t>(open_descriptors() + 8);
  const pid_t burst = ::fork();
  ASSERT_GE(burst, 0);
  if (burst == 0) {
    // The child, with the usual limit: only calls that are safe after fork
    // in a threaded process. It connects once this process is short of
    // descriptors.
    const timespec later{0, 200'000'000};
    ::nanosleep(&later, nullptr);
    for (int i = 0; i < 40; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::this_thread::sleep_for(700ms);
  ::kill(burst, SIGKILL);
  ::waitpid(burst, nullptr, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);

  // The connection from before the burst is still served, and new ones are.
  const std::string on_kept = post("/api/fine");
  ::send(kept, on_kept.data(), on_kept.size(), MSG_NOSIGNAL);
  char buf[512];
  const auto n = ::recv(kept, buf, sizeof buf, MSG_WAITALL);
  EXPECT_TRUE(std::string(buf, n > 0 ? n : 0).starts_with("HTTP/1.1 200"));
  ::close(kept);
  std::string fine;
  for (int i = 0; i < 100 && !fine.starts_with("HTTP/1.1 200"); ++i) {
    fine = round_trip(port, post("/api/fine"));
    if (!fine.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fine.ends_with("fine")) << fine;

  std::raise(SIGTERM);
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.get(), web::Served::drained);
  const std::string log = testing::internal::GetCapturedStderr();
  const auto first = log.find("accept failed");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("accept failed", first + 1), std::string::npos) << log;
}

// An app of one route, POST `path`, whose handler leaves a prefix naming
// `name` in the memo its request carries and answers with what it found there.
web::App named_app(std::string_view path, std::string name) {
  web::App app;
  app.routes.push_back(
      {{"POST"}, path, {}, [name](web::Context& c) {
         web::PrefixMemo& memo = web::prefix_memo(c, "LIST");
         const std::string found = memo.entry ? memo.entry->prefix->text : "none";
         memo.entry = std::make_shared<const web::PrefixMemo::Entry>(web::PrefixMemo::Entry{
             {}, 0, web::open_last_string(R"({"from":")" + name + R"(","at":""})")});
         web::reply(c, 200, "", name + " found " + found);
       }});
  return app;
}

// Two runtimes and two servers in one process: each answers with its own
// app, counts what it answered on its own monitor, keeps its own memos and
// drains on the same SIGTERM.
TEST(Server, TwoServersInOneProcessEachServeWithTheirOwnRuntime) {
  web::Runtime first_web(kSmall), second_web(kSmall);
  const web::App first_app = named_app("/api/first", "first");
  const web::App second_app = named_app("/api/second", "second");
  web::Server first(first_web, first_app, web::Limits{});
  web::Server second(second_web, second_app, web::Limits{});
  const std::uint16_t first_port = free_port();
  std::uint16_t second_port = free_port();
  while (second_port == first_port) second_port = free_port();
  testing::internal::CaptureStderr();
  auto first_served = std::async(std::launch::async, [&] { return first.serve(first_port); });
  auto second_served = std::async(std::launch::async, [&] { return second.serve(second_port); });
  for (const std::uint16_t port : {first_port, second_port}) {
    const int probe = connect_when_listening(port);
    ASSERT_GE(probe, 0);
    ::close(probe);
  }

  const auto body = [](const std::string& reply) {
    return reply.substr(reply.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(body(round_trip(first_port, post("/api/first"))), "first found none");
  EXPECT_EQ(body(round_trip(second_port, post("/api/second"))), "second found none");
  EXPECT_EQ(body(round_trip(first_port, post("/api/first"))),
            R"(first found {"from":"first","at":")");
  EXPECT_EQ(body(round_trip(first_port, post("/api/first"))),
            R"(first found {"from":"first","at":")");
  // Each serves its own routes only.
  EXPECT_EQ(body(round_trip(second_port, post("/api/first"))), "Cannot POST /api/first");

  std::raise(SIGTERM);
  ASSERT_EQ(first_served.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(second_served.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(first_served.get(), web::Served::drained);
  EXPECT_EQ(second_served.get(), web::Served::drained);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(first_web.monitor.answered.load(), 3u);
  EXPECT_EQ(second_web.monitor.answered.load(), 2u);
  EXPECT_EQ(first_web.memos.by_name.size(), 1u);
  EXPECT_EQ(second_web.memos.by_name.size(), 1u);
}

}  // namespace
