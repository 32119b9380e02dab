// The transport in this process, on a free port: what escapes the chain ends
// one request and the process serves on; SIGTERM ends serve() cleanly.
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
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "web/runtime.hpp"
#include "web/workers.hpp"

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

TEST(Server, AFaultOutsideRecoveryEndsThatRequestOnlyAndShutdownDrains) {
  const web::Runtime runtime({.store = {.usual = 2, .most = 4}, .disk = {.usual = 1, .most = 2}});
  const std::uint16_t port = free_port();
  testing::internal::CaptureStderr();
  web::Server server(faulty_app(), web::Limits{});
  auto served = std::async(std::launch::async, [&server, port] { return server.serve(port); });
  int probe = -1;
  for (int i = 0; i < 200 && probe < 0; ++i) {
    probe = connect_to(port);
    if (probe < 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(probe, 0);
  ::close(probe);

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
  web::run_on_worker([] { throw std::runtime_error("job broke"); });
  std::promise<void> next;
  web::run_on_worker([&next] { next.set_value(); });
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
  const web::Runtime runtime({.store = {.usual = 2, .most = 4}, .disk = {.usual = 1, .most = 2}});
  const std::uint16_t port = free_port();
  testing::internal::CaptureStderr();
  web::Server server(faulty_app(), web::Limits{});
  auto served = std::async(std::launch::async, [&server, port] { return server.serve(port); });
  int kept = -1;
  for (int i = 0; i < 200 && kept < 0; ++i) {
    kept = connect_to(port);
    if (kept < 0) std::this_thread::sleep_for(20ms);
  }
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

}  // namespace
