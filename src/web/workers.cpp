#include "web/workers.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/abort.hpp"
#include "base/log.hpp"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(5);

bool may_take(const WorkerPool& w) { return !w.queue.empty() && w.running < w.allowed; }

// A job's fault ends that job only: the worker lives on for the next one.
void run_guarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    try {
      base::log_line(std::string("worker: a job failed: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      base::log_line("worker: a job failed: unknown failure");
    } catch (...) {
    }
  }
}

void work_until_stopped(WorkerPool* w) {
  std::unique_lock lock(w->mu);
  for (;;) {
    w->work.wait(lock, [w] { return w->stopping || may_take(*w); });
    if (w->stopping) return;
    auto job = std::move(w->queue.front().job);
    w->queue.pop_front();
    ++w->running;
    ++w->taken;
    lock.unlock();
    run_guarded(job);
    job = nullptr;  // what it holds goes now, not with the next job
    lock.lock();
    --w->running;
  }
}

// What the watch knows between its ticks.
struct Watched {
  std::uint64_t last_taken = 0;
  Clock::time_point last_move = Clock::now();
};

// Every tick: a queue from which no job was taken for `stall` (the running
// workers are blocked, not busy), or whose oldest job has waited ten times
// that, lets one more worker run. A queue that moves is left alone even when
// it is long: more threads would not make busy ones faster. With the queue
// empty and a worker to spare, one is given back.
void watch_tick(WorkerPool& w, Watched& seen) {
  std::lock_guard lock(w.mu);
  const auto now = Clock::now();
  if (w.taken != seen.last_taken || w.queue.empty()) {
    seen.last_taken = w.taken;
    seen.last_move = now;
  }
  if (!w.queue.empty()) {
    const bool stuck = now - seen.last_move >= w.limits.stall;
    const bool slow = now - w.queue.front().since >= 10 * w.limits.stall;
    if ((stuck || slow) && w.allowed < w.limits.most) {
      ++w.allowed;
      seen.last_move = now;  // give the new worker a tick's time to take a job
      w.work.notify_one();
    }
  } else if (w.allowed > w.limits.usual && w.running < w.allowed) {
    --w.allowed;
  }
}

}  // namespace

WorkerPool::WorkerPool(const WorkerLimits& l) : limits(l) {
  limits.usual = std::max<std::size_t>(1, std::min(l.usual, l.most));
  allowed = limits.usual;
  threads.reserve(limits.most);
  try {
    for (std::size_t i = 0; i < limits.most; ++i) threads.emplace_back(work_until_stopped, this);
    watch = std::make_unique<Ticker>(
        kTick, [this, seen = Watched{}]() mutable { watch_tick(*this, seen); });
  } catch (...) {
    stop();
    throw;
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
  watch.reset();
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  work.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  std::lock_guard lock(mu);
  queue.clear();
}

void WorkerPool::run(std::function<void()> job) {
  std::lock_guard lock(mu);
  if (stopping) base::abort_request("web: a job for a worker pool that has stopped");
  queue.push_back({Clock::now(), std::move(job)});
  if (running < allowed) work.notify_one();
}

std::size_t WorkerPool::allowed_now() {
  std::lock_guard lock(mu);
  return allowed;
}

}  // namespace web
