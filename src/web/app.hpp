// The application: stages, route table and the HTTP layer's own replies.
// It sees a parsed request (Context) and nothing of sockets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"
#include "web/workers.hpp"

namespace web {

struct Runtime;  // web/runtime.hpp

using Handler = std::function<void(Context&)>;
// A guard either lets the request through (true) or writes its own reply
// and stops it (false).
using Guard = std::function<bool(Context&)>;

// Where a route's guard and handler run. `Blocking`: they may wait on the
// database, the cache or the disk, so they run on a worker thread. `Inline`:
// they never wait (CPU work only), so the I/O thread answers them itself and
// the request skips the hand-off to a worker and back.
enum class Runs { Blocking, Inline };

// A route's local answer: an answer without blocking, made on the I/O thread
// before its guard and handler. It may wait for an event but never blocks
// the thread; it then calls `done` once, from any thread, with a handler that
// answers without blocking (run in the route's place, guard and stages
// included, back on the I/O thread), or with an empty one: the route then
// runs as usual. Before calling `done` it may leave in the request's
// `caller` what the guard needs (read in the same wait), and nothing of
// the request is touched after.
using Done = std::function<void(Handler)>;
using LocalAnswer = std::function<void(Context&, Done)>;

struct Route {
  std::vector<std::string_view> methods;  // e.g. {"POST"}
  std::string_view path;                  // e.g. "/api/login"
  Guard guard;                            // empty: open route
  Handler handler;
  Runs runs = Runs::Blocking;
  LocalAnswer local{};  // empty: none
  // No request line for a reply under 400 (a route a balancer polls every
  // second); a failure is logged as any other.
  bool quiet = false;
};

struct App {
  // Tried in order, after static files; a route that answers GET is tried
  // before them (a file cannot shadow it).
  std::vector<Route> routes;
  // Who may see the monitoring page (/dashboard); others get the 404 of an
  // unknown path. Empty: everyone.
  std::function<bool(const Context&)> dashboard_for{};
  // The client's address as the log names it; empty: the peer's.
  std::function<std::string(const Context&)> client_of{};
  // True when the peer is a proxy whose headers are believed (its
  // X-Request-Id is kept); empty: none is.
  std::function<bool(const Context&)> from_trusted_proxy{};
};

// The HTTP layer's 404 of an unknown path ("Cannot GET /x"), for a route that
// must look like one to a client that may not see it.
base::Abort not_found(const Context& c);

// Runs one request through the whole chain: request id, request log, counts, recovery,
// compression, static files, the monitoring page, then the routes. The stages
// use `web`'s parts (the log clock and colours, the file cache, the monitor),
// and the request carries `web`'s prefix memos to the handlers. Always leaves
// a complete reply in `c`. Safe to call from many threads at once.
void handle(Runtime& web, const App& app, Context& c);
// As handle(), with `instead` in place of the matched route's handler.
void handle(Runtime& web, const App& app, Context& c, const Handler& instead);

// The request's id in the json log format: the X-Request-Id that a trusted
// proxy sent, when a log line can hold it as it is, else a new one.
std::string request_id_of(const App& app, const Context& c);

// True for the methods the HTTP layer accepts; any other is answered 400.
bool known_method(std::string_view method);

// The local answer of the route this request reaches, or null when it has none.
const LocalAnswer* find_local(const App& app, const Context& c);

// The worker pool for a request that will reach something that may block: a
// `Blocking` route (the store pool) or static files (the disk pool). Empty
// for the rest (`Inline` routes, the monitoring page, the HTTP layer's own
// 404 and 405), which the I/O thread answers itself.
std::optional<Pool> worker_pool(const App& app, const Context& c);

}  // namespace web
