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

// Makes a route's local answer and resumes on this connection's thread with the
// handler it produced (empty when it could not answer); what the try throws
// is thrown here.
net::awaitable<Handler> answer_locally(const LocalAnswer& local, Context& c) {
  co_return co_await net::async_initiate<decltype(net::use_awaitable),
                                         void(std::exception_ptr, Handler)>(
      [&local, &c](auto resume) {
        auto done = from_any_thread(std::move(resume));
        auto failed = [done](std::exception_ptr fault) mutable { done(fault, Handler{}); };
        start_or_fail(failed, [&] {
          local(c,
                [done](Handler answer) mutable { done(std::exception_ptr{}, std::move(answer)); });
        });
      },
      net::use_awaitable);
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
