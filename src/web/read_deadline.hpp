// A time limit on reading a request that, unlike the stream's own expiry
// (which closes the socket), cancels the pending read and leaves the socket
// open, so that the client can still be answered 408.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

namespace web {

struct ReadDeadline {
  struct State {
    boost::asio::steady_timer timer;
    boost::beast::tcp_stream* stream;
    bool alive = true;
    bool ran_out = false;
  };
  std::shared_ptr<State> state;

  explicit ReadDeadline(boost::beast::tcp_stream& stream);
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline();

  // Reads started from now on end by `when` at the latest.
  void arm(std::chrono::steady_clock::time_point when);
  bool ran_out() const { return state->ran_out; }
};

}  // namespace web
