// Worker threads for the requests that may block (database, cache, disk).
//
// Few of them run at a time: the other requests queue, and a worker that
// finishes takes the next one without sleeping in between, instead of every
// request waking a thread of its own (on a small machine the switching
// between many threads costs more than the work). When no request has left
// the queue for a while, the running ones are blocked rather than busy, and
// one more worker may run, up to a bound; the number falls back once the
// queue is empty and a worker is spare. A slow statement thus never stalls
// the others for long.
//
// Disk work (static files) has a small pool of its own, so it never waits
// behind requests blocked on the database or the cache.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "web/ticker.hpp"

namespace web {

struct WorkerLimits {
  std::size_t usual = 16;               // workers running at a time while the queue moves
  std::size_t most = 128;               // threads in all
  std::chrono::milliseconds stall{20};  // a queue that has not moved this long adds a worker
};

enum class Pool {
  Store,  // requests that may wait on the database or the cache
  Disk,   // static files
};

// One pool: `limits.most` threads and the watch that lets more of them run
// when the queue stalls. Part of the web runtime (web/runtime.hpp); the
// hand-offs to a worker are given the pool they use (web/handoff.hpp).
struct WorkerPool {
  struct Queued {
    std::chrono::steady_clock::time_point since;
    std::function<void()> job;
  };

  explicit WorkerPool(const WorkerLimits& limits);
  // stop()
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Ends the threads once the jobs they are inside have returned, and joins
  // them; jobs still queued are dropped. Later calls do nothing.
  void stop();

  // Runs `job` on one of the pool's threads. A job that throws is logged and
  // the worker goes on with the next one; a job that must report its outcome
  // catches for itself. Throws the abort type once the pool has stopped.
  void run(std::function<void()> job);
  // How many workers may run at once right now.
  std::size_t allowed_now();

  WorkerLimits limits;
  std::mutex mu;
  std::condition_variable work;
  std::deque<Queued> queue;
  std::size_t running = 0;  // workers inside a job
  std::size_t allowed = 0;  // workers that may be inside a job at once
  std::uint64_t taken = 0;  // jobs taken from the queue so far
  bool stopping = false;
  std::vector<std::thread> threads;
  std::unique_ptr<Ticker> watch;  // stopped before the workers
};

}  // namespace web
