// The hand-offs between a connection's I/O thread and the rest: a route's
// local answer, and the work that may block, run on a worker of the pools it
// is handed (web/workers.hpp) and resumed on the connection's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "web/app.hpp"
#include "web/context.hpp"
#include "web/runtime.hpp"

namespace web {

// The chain for one request (web::handle with `web`): on this thread when
// nothing in it blocks, else on a worker of `web`'s pool its route needs.
// What escapes the chain is thrown here.
boost::asio::awaitable<void> run_chain(Runtime& web, const App& app, Context& c);

// read_piece() of `file` on a worker of `disk`.
boost::asio::awaitable<std::size_t> read_piece_on_worker(WorkerPool& disk, const ReplyFile& file,
                                                         std::uint64_t at, char* out,
                                                         std::size_t size);

}  // namespace web
