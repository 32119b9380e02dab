// What the app did since start, counted for monitoring: sign-ins by outcome,
// lists filled from the database, history entries written. main holds one;
// the handlers and models that count are handed it. Relaxed atomic counters:
// counting takes no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace models {

struct Tallies {
  std::atomic<std::uint64_t> logins_success{0};
  std::atomic<std::uint64_t> logins_wrong{0};      // wrong name or password (or account disabled)
  std::atomic<std::uint64_t> logins_throttled{0};  // refused by the failed sign-in limits
  std::atomic<std::uint64_t> list_fills{0};        // lists read from the database on a miss
  std::atomic<std::uint64_t> history_entries{0};   // entries committed, baseline ones included
};

inline void count(std::atomic<std::uint64_t>& n, std::uint64_t by = 1) {
  n.fetch_add(by, std::memory_order_relaxed);
}

}  // namespace models
