// The I/O threads of the transport and their end: each runs a context of its
// own (a lane), and on SIGTERM or SIGINT they drain before they stop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

#include "web/line_batch.hpp"

namespace web {

// One I/O thread's context, the connections of it that wait between
// requests (closed at shutdown) and the log lines it made not yet written.
// Touched only from that thread.
struct Lane {
  boost::asio::io_context io;
  std::unordered_set<boost::beast::tcp_stream*> idle;
  LineBatch lines{io};
};

// Runs every lane, the first on the calling thread, until all are stopped;
// each lane's lines are written by the time it returns.
void run_lanes(std::vector<Lane>& lanes);
void stop_lanes(std::vector<Lane>& lanes);

// A graceful stop in progress.
struct Drain {
  std::atomic<bool> stopping{false};  // no request after the one in progress
  bool all_answered = false;          // every connection ended within the grace period
  bool interrupted = false;           // a second signal stopped the lanes at once
};

// On the first signal of `signals`: `stopping` is set, `stop_accepting` runs
// (so new connections are refused), idle connections are closed, and once
// `open` connections are none, or `grace` is over, the lanes stop. A second
// signal stops them at once.
void drain_on_signal(boost::asio::signal_set& signals, Drain& drain, std::vector<Lane>& lanes,
                     const std::atomic<std::uint64_t>& open, std::chrono::seconds grace,
                     std::function<void()> stop_accepting);

// After the lanes stopped: true when a drain answered every request. Otherwise
// (a second signal, the grace period over, the lanes stopped without a
// signal) one line says so, and workers may still be inside handlers.
bool drain_outcome(const Drain& drain, std::uint64_t open);

}  // namespace web
