// The HTTP transport: accepts IPv4 connections, reads requests with Beast,
// answers protocol failures itself, runs the chain (on a worker thread when
// the request may block, web/workers.hpp), and writes the reply back, within
// the time limits and caps of web/limits.hpp.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/app.hpp"
#include "web/limits.hpp"

namespace web {

// Listens on 0.0.0.0:`port`, prints the start-up banner and serves.
// On SIGTERM or SIGINT it stops accepting, closes idle connections, lets the
// requests in progress finish within the grace period and returns 0 (the
// caller ends what it owns, then writes kShutDownLine); when the grace period ends first (workers
// may still be inside handlers) or at a second signal, it ends the process at once with status 1.
// When serving fails it returns 1 after one log line naming the failure.
// Requests that may block run on the web runtime's worker pools
// (web/runtime.hpp): throws std::logic_error when none lives.
int serve(const App& app, const Limits& limits, std::uint16_t port = 7071);

// The last line of a shutdown that answered every request.
inline constexpr std::string_view kShutDownLine = "shut down: every request answered";

}  // namespace web
