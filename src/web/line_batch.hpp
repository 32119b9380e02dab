// The log lines an I/O thread makes, written out together: one write for
// what a turn of its event loop made, instead of one per line.
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <string_view>

#include "base/log.hpp"

namespace web {

// An I/O thread's sink (base::set_thread_sink). The first line taken posts a
// flush to the thread's own context, which runs once the handlers already
// ready have run: an idle thread writes a line as soon as its handler is
// done, a busy one many lines at a time. Each write holds whole lines and at
// most kBatchBytes (the size a pipe takes in one piece, so another thread's
// line never lands inside one), or one longer line alone, as before.
// Touched only from its thread.
class LineBatch final : public base::LineSink {
 public:
  static constexpr std::size_t kBatchBytes = 4096;

  explicit LineBatch(boost::asio::io_context& io, int fd = 2) : io_(io), fd_(fd) {}
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  void take(std::string_view line) override;
  // Called before a reply is written. The turn's first reply writes what is
  // held at once, so a client that reads the log after its reply finds its
  // request's lines there, as when every line was written at once; later
  // replies of the same turn leave theirs to the turn's flush.
  void before_reply();
  // Writes what is held (the turn's end, the thread's end).
  void flush();

 private:
  boost::asio::io_context& io_;
  int fd_;
  std::string held_;
  bool posted_ = false;         // a flush waits in the context
  bool written_early_ = false;  // a reply of this turn wrote the lines already
};

// Runs `io` on the calling thread with `batch` as its sink; what the batch
// holds is written when the run ends, also when a handler's fault ends it.
void run_with_batch(boost::asio::io_context& io, LineBatch& batch);

}  // namespace web
