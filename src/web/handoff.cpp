#include "web/handoff.hpp"

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "web/workers.hpp"

namespace web {
namespace {

namespace net = boost::asio;

// A coroutine's completion handler made callable from any thread: it resumes
// the coroutine on the coroutine's own executor, once (later calls do
// nothing).
template <typename Resume>
auto from_any_thread(Resume resume) {
  struct Once {
    explicit Once(Resume r) : resume(std::move(r)) {}
    Resume resume;
    std::atomic<bool> used{false};
  };
  auto shared = std::make_shared<Once>(std::move(resume));
  return [shared](auto... results) {
    if (shared->used.exchange(true)) return;
    auto executor = net::get_associated_executor(shared->resume);
    net::post(executor,
              [shared, results...]() mutable { std::move(shared->resume)(std::move(results)...); });
  };
}

// Starting an operation must not throw (the coroutine could not be resumed):
// what `start` throws completes the operation with it instead.
template <typename Done, typename Start>
void start_or_fail(Done& done, Start&& start) {
  try {
    start();
  } catch (...) {
    done(std::current_exception());
  }
}

// Runs `work` on a worker of `pool` and resumes on this connection's thread;
// what `work` throws is thrown here (an exception_ptr completion is thrown by
// the awaitable).
template <typename Work>
net::awaitable<void> on_worker(WorkerPool& pool, Work& work) {
  co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr)>(
      [&work, &pool](auto resume) {
        auto done = from_any_thread(std::move(resume));
        start_or_fail(done, [&] {
          pool.run([&work, done] {
            std::exception_ptr failed;
            try {
              work();
            } catch (...) {
              failed = std::current_exception();
            }
            done(failed);
          });
        });
      },
      net::use_awaitable);
}

// A local answer's meeting with the coroutine that waits for it: an answer
// given before `local` returns is taken without suspending; otherwise
// whichever of the answer and the suspension comes second resumes the
// coroutine, on its own executor.
class Meeting {
 public:
  using Resume = std::function<void(std::exception_ptr, Handler)>;

  // The answer, once (later calls do nothing), from any thread.
  void give(std::exception_ptr fault, Handler answer) {
    if (given_.exchange(true)) return;
    fault_ = std::move(fault);
    answer_ = std::move(answer);
    if (stage_.exchange(kGiven, std::memory_order_acq_rel) == kSuspended) hand_over();
  }
  bool given() const { return stage_.load(std::memory_order_acquire) == kGiven; }
  // The suspended coroutine's completion handler.
  template <typename Handle>
  void suspended(Handle handle) {
    resume_ = [executor = net::get_associated_executor(handle),
               held = std::make_shared<Handle>(std::move(handle))](std::exception_ptr fault,
                                                                   Handler answer) {
      net::post(executor, [held, fault, answer = std::move(answer)]() mutable {
        std::move (*held)(fault, std::move(answer));
      });
    };
    if (stage_.exchange(kSuspended, std::memory_order_acq_rel) == kGiven) hand_over();
  }
  // What was given without suspending: the handler, or the fault thrown.
  Handler take() {
    if (fault_) std::rethrow_exception(fault_);
    return std::move(answer_);
  }

 private:
  enum Stage : int { kRunning, kGiven, kSuspended };
  void hand_over() { std::exchange(resume_, {})(fault_, std::move(answer_)); }

  std::atomic<bool> given_{false};
  std::atomic<int> stage_{kRunning};
  std::exception_ptr fault_;
  Handler answer_;
  Resume resume_;  // set before the stage says kSuspended
};

// Starts a route's local answer; what it throws counts as its answer.
std::shared_ptr<Meeting> start_local(const LocalAnswer& local, Context& c) {
  auto meeting = std::make_shared<Meeting>();
  try {
    local(c, [meeting](Handler answer) { meeting->give(std::exception_ptr{}, std::move(answer)); });
  } catch (...) {
    meeting->give(std::current_exception(), Handler{});
  }
  return meeting;
}

// Makes a route's local answer, resuming on this connection's thread with the
// handler it produced (empty when it could not answer); what the try throws
// is thrown here.
net::awaitable<Handler> answer_locally(const LocalAnswer& local, Context& c) {
  const std::shared_ptr<Meeting> meeting = start_local(local, c);
  if (meeting->given()) co_return meeting->take();
  co_return co_await net::async_initiate<decltype(net::use_awaitable),
                                         void(std::exception_ptr, Handler)>(
      [meeting](auto handle) { meeting->suspended(std::move(handle)); }, net::use_awaitable);
}

}  // namespace

net::awaitable<void> run_chain(Runtime& web, const App& app, Context& c) {
  Handler answer;
  if (const LocalAnswer* local = find_local(app, c)) answer = co_await answer_locally(*local, c);
  if (answer) {
    handle(web, app, c, answer);
  } else if (const auto pool = worker_pool(app, c)) {
    auto work = [&web, &app, &c] { handle(web, app, c); };
    co_await on_worker(web.pool(*pool), work);
  } else {
    handle(web, app, c);
  }
}

net::awaitable<std::size_t> read_piece_on_worker(WorkerPool& disk, const ReplyFile& file,
                                                 std::uint64_t at, char* out, std::size_t size) {
  std::size_t got = 0;
  auto read = [&] { got = read_piece(file, at, out, size); };
  co_await on_worker(disk, read);
  co_return got;
}

}  // namespace web
