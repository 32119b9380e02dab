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
#include <cstddef>
#include <functional>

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

// Starts the store pool's threads; the first call's limits hold. Threads of
// both pools live as long as the process: a worker may still be inside a
// handler when serving ends.
void start_workers(const WorkerLimits& limits = {});

// Runs `job` on a worker thread of `pool` (starting the pool if needed). A
// job that throws is logged and the worker goes on with the next one; a job
// that must report its outcome catches for itself.
void run_on_worker(std::function<void()> job, Pool pool = Pool::Store);

// How many workers may run at once right now, for tests.
std::size_t workers_allowed();

}  // namespace web
