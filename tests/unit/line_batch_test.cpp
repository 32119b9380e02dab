// An I/O thread's log lines written together: held until the turn's flush or
// the turn's first reply, never split, in the order taken, each write within
// what a pipe takes whole, and nothing left behind when the run ends.
#include "web/line_batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <stdexcept>
#include <string>

namespace {

namespace net = boost::asio;

// The write end goes to the batch; what reached the read end so far is read
// without waiting.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    // Room for every test's lines, so no write waits on the reader.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string drain() {
    std::string got;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }
  int fds[2] = {-1, -1};
};

std::string line_of(int i, std::size_t size) {
  std::string line = std::to_string(i) + ":";
  line.resize(size - 1, 'x');
  return line + "\n";
}

TEST(LineBatch, LinesWaitForTheTurnsEndOrItsFirstReplyAndKeepTheirOrder) {
  Pipe pipe;
  net::io_context io;
  web::LineBatch batch(io, pipe.fds[1]);
  std::string seen_in_turn;
  net::post(io, [&] {
    // The turn's first reply takes what its request logged; the second
    // reply's lines wait for the turn's end.
    batch.take("one\n");
    batch.take("two\n");
    seen_in_turn += pipe.drain();
    batch.before_reply();
    seen_in_turn += "|" + pipe.drain();
    batch.take("three\n");
    batch.before_reply();
    seen_in_turn += "|" + pipe.drain();
    // Queued behind the turn's flush: the next turn.
    net::post(io, [&] {
      seen_in_turn += "|" + pipe.drain();
      // Its first reply writes at once again.
      batch.take("four\n");
      batch.before_reply();
      seen_in_turn += "|" + pipe.drain();
    });
  });
  io.run();
  EXPECT_EQ(seen_in_turn, "|one\ntwo\n||three\n|four\n");
  EXPECT_EQ(pipe.drain(), "");

  // A reply with nothing held writes nothing.
  io.restart();
  net::post(io, [&] { batch.before_reply(); });
  io.run();
  EXPECT_EQ(pipe.drain(), "");
}

TEST(LineBatch, EachWriteHoldsWholeLinesWithinWhatAPipeTakesWhole) {
  Pipe pipe;
  net::io_context io;
  web::LineBatch batch(io, pipe.fds[1]);
  std::string taken;
  std::string written;
  bool within = true;
  net::post(io, [&] {
    // Lines of several sizes, one far longer than a batch: what has reached
    // the pipe is always whole lines, and at most one batch is held.
    const std::size_t sizes[] = {100, 900, 3000, 4096, 1, 10000, 200, 4095, 50};
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string line = line_of(round * 100 + static_cast<int>(i), sizes[i]);
        batch.take(line);
        taken += line;
        written += pipe.drain();
        if (!written.empty() && written.back() != '\n') within = false;
        if (taken.size() - written.size() > web::LineBatch::kBatchBytes) within = false;
      }
    }
  });
  io.run();
  written += pipe.drain();
  EXPECT_TRUE(within);
  EXPECT_EQ(written, taken);
}

TEST(LineBatch, ARunThatEndsWritesWhatIsHeld) {
  // Stopped with the turn's flush still queued (as the drain stops the
  // lanes), and ended by a handler's fault: the lines are out either way, and
  // the thread writes at once again afterwards.
  for (const bool fault : {false, true}) {
    Pipe pipe;
    net::io_context io;
    web::LineBatch batch(io, pipe.fds[1]);
    net::post(io, [&] {
      base::log_line("held");
      base::log_line("last");
      if (fault) throw std::runtime_error("handler broke");
      io.stop();
    });
    if (fault) {
      EXPECT_THROW(web::run_with_batch(io, batch), std::runtime_error);
    } else {
      web::run_with_batch(io, batch);
    }
    const std::string got = pipe.drain();
    EXPECT_NE(got.find("held\n"), std::string::npos) << fault;
    EXPECT_LT(got.find("held\n"), got.find("last\n")) << fault;
    EXPECT_EQ(base::set_thread_sink(nullptr), nullptr) << fault;
  }
}

}  // namespace
