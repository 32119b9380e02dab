#include "web/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/version.hpp>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "web/framing.hpp"
#include "web/log.hpp"
#include "web/workers.hpp"

namespace web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

constexpr int kMaxConnections = 262144;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

std::atomic<int> open_connections{0};

using Reply = http::response<http::string_body>;

// The Date header's text.
std::string_view date_text() {
  thread_local SecondText t{"%a, %d %b %Y %H:%M:%S GMT", false};
  return now_text(t);
}

bool known_method(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

Reply make_reply(unsigned version, bool keep_alive, bool head, int status,
                 std::string_view content_type, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Reply res;
  res.version(version);
  res.result(static_cast<unsigned>(status));
  res.set(http::field::date, date_text());
  res.set(http::field::content_type, content_type.empty() ? kPlainText : content_type);
  for (const auto& [name, value] : headers) {
    const auto field = http::string_to_field(name);
    if (field == http::field::content_type) {
      res.set(field, value);
    } else if (field != http::field::content_length && field != http::field::date &&
               field != http::field::connection && field != http::field::transfer_encoding) {
      res.insert(name, value);
    }
  }
  // 1xx, 204 and 304 carry no body and no length.
  if (status >= 200 && status != 204 && status != 304) {
    res.content_length(body.size());
    // HEAD: the length of the body a GET would get, and no body.
    if (!head) res.body() = std::move(body);
  }
  res.keep_alive(keep_alive);
  return res;
}

// The HTTP layer's own reply to a request it could not read; the connection
// closes after it.
int failure_status(const error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

std::string failure_text(int status) {
  switch (status) {
    case 413:
      return "Request Entity Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Bad Request";
  }
}

// After a failure reply the client may still be sending (a body over the
// limit): drop what comes until it closes, up to a bound, so that our close
// does not reset the connection before the client has read the reply.
net::awaitable<void> linger(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  while (dropped < 64 * 1024 * 1024) {
    auto [read_ec, n] = co_await socket.async_read_some(net::buffer(scratch), use_tuple);
    if (read_ec) break;
    dropped += n;
  }
}

// A coroutine's completion handler made callable once from any thread: it
// resumes the coroutine on the coroutine's own executor.
template <typename Resume>
auto from_any_thread(Resume resume) {
  auto shared = std::make_shared<Resume>(std::move(resume));
  return [shared](auto... results) {
    auto executor = net::get_associated_executor(*shared);
    net::post(executor,
              [shared, results...]() mutable { std::move (*shared)(std::move(results)...); });
  };
}

// Runs the chain on a worker and resumes on this connection's thread.
net::awaitable<void> chain_on_worker(const App& app, Context& c) {
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(
      [&app, &c](auto resume) {
        run_on_worker([&app, &c, done = from_any_thread(std::move(resume))] {
          handle(app, c);
          done();
        });
      },
      net::use_awaitable);
}

// Makes a route's first try and resumes on this connection's thread with the
// handler it produced (empty when it could not answer).
net::awaitable<Handler> first_try(const Attempt& attempt) {
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(Handler)>(
      [&attempt](auto resume) { attempt(from_any_thread(std::move(resume))); }, net::use_awaitable);
}

bool expects_continue(const http::request<http::string_body>& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && iequals(it->value(), "100-continue");
}

// One connection. Its operations never overlap (one coroutine, one pending
// operation at a time), so no strand is needed on the multi-threaded context.
net::awaitable<void> session(tcp::socket stream, const App& app) {
  struct Counted {
    ~Counted() { --open_connections; }
  } counted;
  error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  std::string peer;
  const auto remote = stream.remote_endpoint(ec);
  if (!ec) peer = remote.address().to_string();

  beast::flat_buffer buffer;
  for (;;) {
    RequestParser parser;
    configure_parser(parser);

    auto [read_ec, header_bytes] = co_await async_read_head(stream, buffer, parser);
    (void)header_bytes;
    if (!read_ec && !parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [write_ec, n] = co_await net::async_write(stream, net::buffer(kContinue), use_tuple);
        (void)n;
        if (write_ec) break;
      }
      std::tie(read_ec, header_bytes) =
          co_await http::async_read(stream, buffer, parser, use_tuple);
    }
    if (read_ec) {
      // A clean close between requests, or a broken socket: nobody to answer.
      const bool unreadable =
          read_ec.category() == http::make_error_code(http::error::bad_method).category();
      if (read_ec == http::error::end_of_stream || !unreadable) break;
      const int status = failure_status(read_ec);
      Reply res = make_reply(11, false, false, status, kPlainText, failure_text(status));
      if (status == 413) res.reason("Request Entity Too Large");
      auto [write_ec, n] = co_await http::async_write(stream, res, use_tuple);
      (void)n;
      if (!write_ec) co_await linger(stream);
      break;
    }

    auto& req = parser.get();
    const bool keep_alive = req.keep_alive();
    if (!known_method(req.method_string())) {
      Reply res =
          make_reply(req.version(), keep_alive, false, 400, kPlainText, "Invalid http method");
      auto [write_ec, n] = co_await http::async_write(stream, res, use_tuple);
      (void)n;
      if (write_ec || !keep_alive) break;
      continue;
    }

    Context c;
    c.method = std::string(req.method_string());
    c.target = std::string(req.target());
    c.path = c.target.substr(0, c.target.find('?'));
    c.headers.reserve(std::distance(req.begin(), req.end()));
    for (const auto& field : req) c.headers.emplace_back(field.name_string(), field.value());
    c.body = std::move(req.body());
    c.peer_ip = peer;
    // A route that may block (database, cache, disk) runs on a worker, never
    // here, unless its first try answered without blocking; the rest is
    // answered without leaving this thread.
    Handler answer;
    if (const Attempt* attempt = find_attempt(app, c)) answer = co_await first_try(*attempt);
    if (answer) {
      handle(app, c, answer);
    } else if (runs_on_worker(app, c)) {
      co_await chain_on_worker(app, c);
    } else {
      handle(app, c);
    }

    Reply res = make_reply(req.version(), keep_alive, c.method == "HEAD", c.status, c.content_type,
                           std::move(c.reply_body), c.reply_headers);
    auto [write_ec, n] = co_await http::async_write(stream, res, use_tuple);
    (void)n;
    if (write_ec || !keep_alive) break;
  }
  stream.shutdown(tcp::socket::shutdown_send, ec);
  stream.close(ec);
}

// Failures of accept that pass: out of descriptors or memory for a moment,
// or a client that gave up before it was accepted.
bool passing(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec == net::error::interrupted ||
         ec == net::error::try_again;
}

// Each I/O thread runs a context of its own and keeps the connections handed
// to it: no locking between I/O threads and no waking one to run another's
// handlers. New connections go to the threads in turn.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<net::io_context>& ios,
                                 const App& app, error_code& failure) {
  auto io = acceptor.get_executor();
  std::size_t next = 0;
  for (;;) {
    net::io_context& target = ios[next];
    auto [ec, socket] = co_await acceptor.async_accept(target, use_tuple);
    if (ec) {
      if (!passing(ec)) {
        failure = ec;
        co_return;
      }
      net::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    if (++open_connections > kMaxConnections) {
      --open_connections;
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    next = (next + 1) % ios.size();
    auto executor = socket.get_executor();
    net::co_spawn(executor, session(std::move(socket), app), [](std::exception_ptr) {});
  }
}

// "listen tcp4 0.0.0.0:7071: bind: address already in use"
std::string listen_error(std::string_view op, std::uint16_t port, std::string_view step,
                         const error_code& ec) {
  std::string cause = ec.message();
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return std::string(op) + " tcp4 0.0.0.0:" + std::to_string(port) + ": " + std::string(step) +
         ": " + cause;
}

std::size_t handler_count(const App& app) {
  // The three stages, static files and the monitoring page, then each route's
  // guard and handler.
  std::size_t n = 5;
  for (const auto& route : app.routes) n += route.guard ? 2 : 1;
  return n;
}

std::string centred(std::string_view text, std::size_t width) {
  const std::size_t left = text.size() < width ? (width - text.size()) / 2 : 0;
  std::string line(left, ' ');
  line += text;
  if (line.size() < width) line.append(width - line.size(), ' ');
  return line;
}

std::string dotted(std::string_view name, std::string_view value, std::size_t width) {
  std::string line(name);
  line += ' ';
  const std::size_t used = line.size() + value.size() + 1;
  line.append(used < width ? width - used : 0, '.');
  line += ' ';
  line += value;
  return line;
}

void print_banner(const App& app, std::uint16_t port) {
  constexpr std::size_t kInner = 49;
  const std::string version = std::to_string(BOOST_VERSION / 100000) + "." +
                              std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                              std::to_string(BOOST_VERSION % 100);
  const std::string port_text = std::to_string(port);
  const std::vector<std::string> rows = {
      centred("vexo4d-backend on Boost.Beast " + version, kInner),
      centred("http://127.0.0.1:" + port_text, kInner),
      centred("(bound on host 0.0.0.0 and port " + port_text + ")", kInner),
      std::string(kInner, ' '),
      dotted("Handlers", std::to_string(handler_count(app)), 23) + "  " +
          dotted("Processes", "1", 24),
      dotted("Prefork", "Disabled", 23) + "  " + dotted("PID", std::to_string(::getpid()), 24),
  };
  std::string rule;
  for (std::size_t i = 0; i < kInner + 2; ++i) rule += "─";
  std::string banner = "\n ┌" + rule + "┐\n";
  for (const auto& row : rows) banner += " │ " + row + " │\n";
  banner += " └" + rule + "┘\n\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int serve(const App& app, std::uint16_t port) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<net::io_context> ios(threads);
  net::io_context& io = ios[0];

  // IPv4 only, every interface.
  const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  tcp::acceptor acceptor(io);
  error_code ec;
  std::string_view step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    log_line(listen_error("listen", port, step, ec));
    return 1;
  }
  print_banner(app, port);

  start_workers();
  error_code failure;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
  for (auto& each : ios) busy.push_back(net::make_work_guard(each));
  net::co_spawn(io, accept_loop(acceptor, ios, app, failure), [&](std::exception_ptr) {
    for (auto& each : ios) each.stop();
  });
  std::vector<std::thread> io_threads;
  for (unsigned i = 1; i < threads; ++i) io_threads.emplace_back([&ios, i] { ios[i].run(); });
  io.run();
  for (auto& each : ios) each.stop();
  for (auto& t : io_threads) t.join();
  log_line(
      listen_error("accept", port, "accept", failure ? failure : net::error::operation_aborted));
  return 1;
}

}  // namespace web
