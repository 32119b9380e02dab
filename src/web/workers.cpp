#include "web/workers.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/log.hpp"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTick = std::chrono::milliseconds(5);
constexpr WorkerLimits kDiskLimits{.usual = 4, .most = 16, .stall = std::chrono::milliseconds(20)};

struct Queued {
  Clock::time_point since;
  std::function<void()> job;
};

struct Workers {
  WorkerLimits limits;
  std::mutex mu;
  std::condition_variable work;
  std::deque<Queued> queue;
  std::size_t running = 0;  // workers inside a job
  std::size_t allowed = 0;  // workers that may be inside a job at once
  std::uint64_t taken = 0;  // jobs taken from the queue so far
};

bool may_take(const Workers& w) { return !w.queue.empty() && w.running < w.allowed; }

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

void work_forever(Workers* w) {
  std::unique_lock lock(w->mu);
  for (;;) {
    w->work.wait(lock, [w] { return may_take(*w); });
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

// Every tick: a queue from which no job was taken for `stall` (the running
// workers are blocked, not busy), or whose oldest job has waited ten times
// that, lets one more worker run. A queue that moves is left alone even when
// it is long: more threads would not make busy ones faster. With the queue
// empty and a worker to spare, one is given back.
void watch_forever(Workers* w) {
  std::uint64_t last_taken = 0;
  auto last_move = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kTick);
    std::lock_guard lock(w->mu);
    const auto now = Clock::now();
    if (w->taken != last_taken || w->queue.empty()) {
      last_taken = w->taken;
      last_move = now;
    }
    if (!w->queue.empty()) {
      const bool stuck = now - last_move >= w->limits.stall;
      const bool slow = now - w->queue.front().since >= 10 * w->limits.stall;
      if ((stuck || slow) && w->allowed < w->limits.most) {
        ++w->allowed;
        last_move = now;  // give the new worker a tick's time to take a job
        w->work.notify_one();
      }
    } else if (w->allowed > w->limits.usual && w->running < w->allowed) {
      --w->allowed;
    }
  }
}

Workers* make_pool(const WorkerLimits& limits) {
  auto* made = new Workers;  // never destroyed: its threads run until the process ends
  made->limits = limits;
  made->limits.usual = std::max<std::size_t>(1, std::min(limits.usual, limits.most));
  made->allowed = made->limits.usual;
  for (std::size_t i = 0; i < made->limits.most; ++i) std::thread(work_forever, made).detach();
  std::thread(watch_forever, made).detach();
  return made;
}

Workers& workers(const WorkerLimits& limits) {
  static Workers* w = make_pool(limits);
  return *w;
}

Workers& disk_workers() {
  static Workers* w = make_pool(kDiskLimits);
  return *w;
}

}  // namespace

void start_workers(const WorkerLimits& limits) {
  workers(limits);
  disk_workers();
}

void run_on_worker(std::function<void()> job, Pool pool) {
  Workers& w = pool == Pool::Disk ? disk_workers() : workers({});
  std::lock_guard lock(w.mu);
  w.queue.push_back({Clock::now(), std::move(job)});
  if (w.running < w.allowed) w.work.notify_one();
}

std::size_t workers_allowed() {
  Workers& w = workers({});
  std::lock_guard lock(w.mu);
  return w.allowed;
}

}  // namespace web
