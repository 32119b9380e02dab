// The HTTP transport: accepts IPv4 connections, reads requests with Beast,
// answers protocol failures itself, runs the chain (on a worker thread when
// the request may block, web/workers.hpp), and writes the reply back, within
// the time limits and caps of web/limits.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/app.hpp"
#include "web/limits.hpp"
#include "web/runtime.hpp"

namespace web {

// How serving ended.
enum class Served {
  // A signal, and every request was answered: the caller ends what it owns,
  // then writes kShutDownLine and exits 0.
  drained,
  // The grace period ran out, or a second signal came: workers may still be
  // inside handlers that use the server's and the caller's state, so the
  // caller ends the process at once (status 1) without ending anything.
  cut,
  // Listening failed (one log line names it): the caller exits 1.
  failed,
};

// Where the server listens: an IPv4 address of this host and a port.
struct Listen {
  std::string address = "0.0.0.0";  // every interface
  std::uint16_t port = 7071;
};

// Reads VEXO4D_LISTEN ("ADDRESS:PORT", an IPv4 address such as 127.0.0.1
// behind a proxy; unset or empty: 0.0.0.0:7071) into `out`; the fault's line
// when it is not one.
std::string read_listen(Listen& out);

// What serve() tells its caller on the way, from the thread that calls it or
// an I/O thread: the listener is open (before the first accept), and a signal
// began the shutdown. Either may be empty.
struct ServeHooks {
  std::function<void()> listening;
  std::function<void()> stopping;
};

// The transport: its I/O threads (lanes) and what every connection shares.
// Only serve() uses sockets; the state outlives every connection and worker
// job it ran, and is freed by the destructor, which must not run after
// Served::cut.
class Server {
 public:
  // `web` and `app` must outlive the server; `limits` is copied. The chain
  // runs with `web`'s stages, and requests that may block on its worker
  // pools (web/runtime.hpp).
  Server(Runtime& web, const App& app, const Limits& limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `at`, prints the start-up banner and serves. A
  // failed accept (out of descriptors, a network fault) is retried after a
  // short pause, logged at most once a minute. On SIGTERM or SIGINT it stops
  // accepting, closes idle connections and lets the requests in progress
  // finish within the grace period. Call once.
  Served serve(const Listen& at, const ServeHooks& hooks = {});
  // On every interface.
  Served serve(std::uint16_t port = 7071) { return serve(Listen{.port = port}); }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The last line of a shutdown that answered every request.
inline constexpr std::string_view kShutDownLine = "shut down: every request answered";

}  // namespace web
