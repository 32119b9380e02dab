// The live monitoring page at /dashboard and the figures behind it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "web/context.hpp"
#include "web/ticker.hpp"

namespace web {

// The figures of the page, sampled once a second. Part of the web runtime
// (web/runtime.hpp). While it serves, the process keeps freed memory (main);
// once a whole sampling second passes without a request, what the load left
// free is given back to the system, once per quiet spell.
struct Monitor {
  struct Figures {
    double pid_cpu = 0;
    std::int64_t pid_ram = 0;
    std::int64_t pid_conns = 0;
    double os_cpu = 0;
    std::int64_t os_ram = 0;
    std::int64_t os_total_ram = 0;
    double os_load_avg = 0;
    std::int64_t os_conns = 0;
  };
  // What the next sample compares with; the sampling thread's own.
  struct Previous {
    bool valid = false;
    std::chrono::steady_clock::time_point when;
    std::uint64_t pid_ticks = 0;
    std::uint64_t os_busy = 0;
    std::uint64_t os_total = 0;
  };

  // Samples once now, then every second.
  Monitor();
  // The figures of the last sample.
  Figures latest() const;
  // Counts an answered request, for the quiet spells.
  void count_request() { answered.fetch_add(1, std::memory_order_relaxed); }

  mutable std::mutex figures_mu;
  Figures figures;  // guarded by figures_mu, replaced as a whole
  Previous previous;
  std::atomic<std::uint64_t> answered{0};     // requests answered so far
  std::uint64_t answered_at_last_sample = 0;  // the sampling thread's own
  bool trimmed = false;                       // the sampling thread's own
  std::optional<Ticker> sampler;              // last: stops before the rest goes
};

// GET /dashboard: the figures of `monitor` as JSON when Accept is exactly
// "application/json", else the HTML page.
void dashboard(const Monitor& monitor, Context& c);

}  // namespace web
