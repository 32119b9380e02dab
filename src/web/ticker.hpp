// A background thread that does one thing at a steady pace until its owner
// ends: the log clock, the monitor's sampling, the worker pools' watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace web {

struct Ticker {
  // Calls `tick` every `period` on a thread of its own. After a stall the
  // pace carries on from then instead of catching up.
  Ticker(std::chrono::milliseconds period, std::function<void()> tick);
  // Stops the thread and joins it; a tick in progress finishes first.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;  // guarded by mu
  std::thread thread;
};

}  // namespace web
