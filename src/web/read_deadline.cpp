#include "web/read_deadline.hpp"

namespace web {

ReadDeadline::ReadDeadline(boost::beast::tcp_stream& stream)
    : state(std::make_shared<State>(
          State{boost::asio::steady_timer(stream.get_executor()), &stream})) {}

ReadDeadline::~ReadDeadline() {
  state->alive = false;
  state->timer.cancel();
}

void ReadDeadline::arm(std::chrono::steady_clock::time_point when) {
  state->timer.expires_at(when);
  state->timer.async_wait([st = state](const boost::system::error_code& ec) {
    // A wait that was re-armed, or whose deadline object is gone, is over;
    // so is one whose expiry moved on after it had already fired.
    if (ec || !st->alive || st->timer.expiry() > std::chrono::steady_clock::now()) return;
    st->ran_out = true;
    boost::system::error_code ignored;
    st->stream->socket().cancel(ignored);
  });
}

}  // namespace web
