// The HTTP transport: accepts IPv4 connections, reads requests with Beast,
// answers protocol failures itself, runs the chain (on a worker thread when
// the request may block, web/workers.hpp), and writes the reply back.
#pragma once

#include <cstdint>

#include "web/app.hpp"

namespace web {

// Listens on 0.0.0.0:`port`, prints the start-up banner and serves until
// serving fails. Returns only then, after one log line naming the failure;
// the result is the process's exit status (1).
int serve(const App& app, std::uint16_t port = 7071);

}  // namespace web
