/*
 * Runs one I/O context per thread and brings them all down together. The first signal starts a
 * drain: new connections are refused, idle ones are cancelled on their own lanes, and a coroutine
 * watches the open count until it reaches zero or time runs out. Either end, or a second signal,
 * stops the lanes, which lets run_lanes join its threads and return. The Drain flags set on the
 * way are what drain_outcome reads afterwards.
 */
#include "web/lanes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <thread>

#include "base/log.hpp"

namespace web {
namespace {

namespace net = boost::asio;
using error_code = boost::system::error_code;

// Waits until no connection is open or `grace` is over; true when none is.
net::awaitable<bool> drained(const std::atomic<std::uint64_t>& open, std::chrono::seconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  net::steady_timer tick(co_await net::this_coro::executor);
  // The count is polled, not signalled, so the end of the last connection is noticed up to about
  // 20 ms late.
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(net::as_tuple(net::use_awaitable));
  }
  // Read afresh, so connections that ended just as the deadline passed still count as drained.
  co_return open == 0;
}

}  // namespace

// Needs at least one lane, since lane 0 is run on the calling thread without a check.
void run_lanes(std::vector<Lane>& lanes) {
  std::vector<std::thread> io_threads;
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    io_threads.emplace_back([&lanes, i] { run_with_batch(lanes[i].io, lanes[i].lines); });
  }
  run_with_batch(lanes[0].io, lanes[0].lines);
  // Lane 0 can return while others still have work; without this stop the joins below could wait
  // forever.
  stop_lanes(lanes);
  for (auto& t : io_threads) t.join();
}

void stop_lanes(std::vector<Lane>& lanes) {
  for (auto& lane : lanes) lane.io.stop();
}

void drain_on_signal(net::signal_set& signals, Drain& drain, std::vector<Lane>& lanes,
                     const std::atomic<std::uint64_t>& open, std::chrono::seconds grace,
                     std::function<void()> stop_accepting) {
  // The references captured here must stay valid until the lanes have stopped. `grace` and
  // `stop_accepting` are held by value because the handler runs after this call has returned.
  signals.async_wait(
      [&, grace, stop_accepting = std::move(stop_accepting)](const error_code& signal_ec, int) {
        // An error means the wait was cancelled, not that a signal came, so no drain starts.
        if (signal_ec) return;
        // Armed before the drain begins, so a second signal can cut short even a long grace
        // period.
        signals.async_wait([&drain, &lanes](const error_code& again, int) {
          if (again) return;
          drain.interrupted = true;
          stop_lanes(lanes);
        });
        drain.stopping = true;
        stop_accepting();
        for (auto& lane : lanes) {
          // Posted because a lane's idle set may be touched only from that lane's thread.
          net::post(lane.io, [&lane] {
            for (auto* idle : lane.idle) idle->cancel();
          });
        }
        net::co_spawn(signals.get_executor(), drained(open, grace),
                      [&drain, &lanes](std::exception_ptr, bool all) {
                        drain.all_answered = all;
                        stop_lanes(lanes);
                      });
      });
}

bool drain_outcome(const Drain& drain, std::uint64_t open) {
  // Tested first because `stopping` is set in this case too, and `all_answered` may still be
  // false.
  if (drain.interrupted) {
    base::log_line("second signal: ending at once");
  } else if (!drain.stopping) {
    base::log_line("serving stopped without a signal with " + std::to_string(open) +
                   " connection(s) open");
  } else if (!drain.all_answered) {
    base::log_line("shut down: grace period over with " + std::to_string(open) +
                   " connection(s) cut");
  } else {
    return true;
  }
  return false;
}

}  // namespace web
