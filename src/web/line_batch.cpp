#include "web/line_batch.hpp"

#include <boost/asio/post.hpp>

namespace web {

void LineBatch::take(std::string_view line) {
  if (held_.size() + line.size() > kBatchBytes) flush();
  if (line.size() > kBatchBytes) {
    base::write_whole(fd_, line);
    return;
  }
  held_.append(line);
  if (!posted_) {
    posted_ = true;
    boost::asio::post(io_, [this] {
      posted_ = false;
      written_early_ = false;
      flush();
    });
  }
}

void LineBatch::before_reply() {
  if (held_.empty() || written_early_) return;
  // Something is held, so the turn's flush is posted and clears the mark.
  written_early_ = true;
  flush();
}

void LineBatch::flush() {
  if (held_.empty()) return;
  base::write_whole(fd_, held_);
  held_.clear();
}

void run_with_batch(boost::asio::io_context& io, LineBatch& batch) {
  base::LineSink* const before = base::set_thread_sink(&batch);
  try {
    io.run();
  } catch (...) {
    // The fault ends the process (nothing above catches it): what the thread
    // logged before it goes out first.
    batch.flush();
    base::set_thread_sink(before);
    throw;
  }
  batch.flush();
  base::set_thread_sink(before);
}

}  // namespace web
