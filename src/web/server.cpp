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
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/version.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "web/framing.hpp"
#include "web/workers.hpp"

namespace web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

// A file body goes out in pieces of this size: all a slow reader holds.
constexpr std::size_t kFilePiece = 64 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

using Reply = http::response<http::string_body>;
using Stream = beast::tcp_stream;

// One I/O thread's context and the connections of it that wait between
// requests (closed at shutdown). Touched only from that thread.
struct Lane {
  net::io_context io;
  std::unordered_set<Stream*> idle;
};

// What all connections share.
struct Serving {
  const App& app;
  const Limits& limits;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> open{0};
  std::atomic<std::uint64_t> body_bytes{0};  // request-body bytes held
  std::mutex per_address_mu{};
  std::unordered_map<std::uint32_t, std::uint64_t> per_address{};
};

// A connection's place among those served, given back when it ends.
struct Admission {
  Serving* s = nullptr;
  std::optional<std::uint32_t> address;  // counted per address

  Admission(Serving* serving, std::optional<std::uint32_t> a) : s(serving), address(a) {}
  Admission(Admission&& other) noexcept
      : s(std::exchange(other.s, nullptr)), address(other.address) {}
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  Admission& operator=(Admission&&) = delete;
  ~Admission() {
    if (s == nullptr) return;
    if (address) {
      std::lock_guard lock(s->per_address_mu);
      if (--s->per_address[*address] == 0) s->per_address.erase(*address);
    }
    --s->open;
  }
};

// Admits a new connection from `peer`, or refuses it (and notes why).
std::optional<Admission> admit(Serving& s, const tcp::endpoint& peer) {
  if (++s.open > s.limits.max_connections) {
    --s.open;
    note_refusal(Refusal::Connections, s.limits);
    return std::nullopt;
  }
  Admission admitted(&s, std::nullopt);
  if (s.limits.max_per_address > 0 && peer.address().is_v4()) {
    const std::uint32_t address = peer.address().to_v4().to_uint();
    std::lock_guard lock(s.per_address_mu);
    auto& count = s.per_address[address];
    if (count >= s.limits.max_per_address) {
      note_refusal(Refusal::PerAddress, s.limits);
      return std::nullopt;
    }
    ++count;
    admitted.address = address;
  }
  return admitted;
}

// Request-body bytes one request holds against the shared cap.
struct HeldBytes {
  std::atomic<std::uint64_t>& total;
  std::uint64_t held = 0;
  explicit HeldBytes(std::atomic<std::uint64_t>& all) : total(all) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes() { total -= held; }
  // False, holding no more, when `want` in all would pass `cap`.
  bool grow_to(std::uint64_t want, std::uint64_t cap) {
    if (want <= held) return true;
    const std::uint64_t more = want - held;
    if (total.fetch_add(more) + more > cap) {
      total -= more;
      return false;
    }
    held = want;
    return true;
  }
};

// The Date header's text.
std::string_view date_text() {
  thread_local base::SecondText t{"%a, %d %b %Y %H:%M:%S GMT", false};
  return base::now_text(t);
}

bool known_method(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// A reply of `body`, or, when `file` is set, the head of a reply whose body
// is that slice of a file (sent after it).
Reply make_reply(unsigned version, bool keep_alive, bool head, int status,
                 std::string_view content_type, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const ReplyFile* file = nullptr) {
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
    if (file != nullptr) {
      res.content_length(file->length);
    } else {
      res.content_length(body.size());
      // HEAD: the length of the body a GET would get, and no body.
      if (!head) res.body() = std::move(body);
    }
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
    case 408:
      return "Request Timeout";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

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
net::awaitable<void> on_worker(Pool pool, Work& work) {
  co_await net::async_initiate<decltype(net::use_awaitable), void(std::exception_ptr)>(
      [&work, pool](auto resume) {
        auto done = from_any_thread(std::move(resume));
        start_or_fail(done, [&] {
          run_on_worker(
              [&work, done] {
                std::exception_ptr failed;
                try {
                  work();
                } catch (...) {
                  failed = std::current_exception();
                }
                done(failed);
              },
              pool);
        });
      },
      net::use_awaitable);
}

// Makes a route's local answer and resumes on this connection's thread with the
// handler it produced (empty when it could not answer); what the try throws
// is thrown here.
net::awaitable<Handler> answer_locally(const LocalAnswer& local) {
  co_return co_await net::async_initiate<decltype(net::use_awaitable),
                                         void(std::exception_ptr, Handler)>(
      [&local](auto resume) {
        auto done = from_any_thread(std::move(resume));
        auto failed = [done](std::exception_ptr fault) mutable { done(fault, Handler{}); };
        start_or_fail(failed, [&] {
          local([done](Handler answer) mutable { done(std::exception_ptr{}, std::move(answer)); });
        });
      },
      net::use_awaitable);
}

// The chain for one request: on this thread when nothing in it blocks, else
// on a worker of the pool its route needs.
net::awaitable<void> run_chain(const App& app, Context& c) {
  Handler answer;
  if (const LocalAnswer* local = find_local(app, c)) answer = co_await answer_locally(*local);
  if (answer) {
    handle(app, c, answer);
  } else if (const auto pool = worker_pool(app, c)) {
    auto work = [&app, &c] { handle(app, c); };
    co_await on_worker(*pool, work);
  } else {
    handle(app, c);
  }
}

// Writes `bytes`, each write allowed `limit` without progress.
net::awaitable<bool> write_bytes(Stream& stream, const char* data, std::size_t size,
                                 const Serving& s) {
  while (size > 0) {
    stream.expires_after(s.limits.write_timeout);
    auto [ec, n] = co_await stream.async_write_some(net::buffer(data, size), use_tuple);
    if (ec) {
      if (ec == beast::error::timeout) note_refusal(Refusal::WriteTime, s.limits);
      co_return false;
    }
    data += n;
    size -= n;
  }
  co_return true;
}

// Writes the reply, then the file slice that is its body when there is one.
// False when the connection cannot go on.
net::awaitable<bool> write_reply(Stream& stream, Reply& res, const ReplyFile* file,
                                 const Serving& s) {
  http::response_serializer<http::string_body> sr{res};
  while (!sr.is_done()) {
    stream.expires_after(s.limits.write_timeout);
    auto [ec, n] = co_await http::async_write_some(stream, sr, use_tuple);
    if (ec) {
      if (ec == beast::error::timeout) note_refusal(Refusal::WriteTime, s.limits);
      co_return false;
    }
  }
  if (file == nullptr || file->length == 0) co_return true;
  if (file->held) {
    co_return co_await write_bytes(stream, file->held->data() + file->offset, file->length, s);
  }
  // From the open file: one piece read (on a disk worker) and written at a
  // time. A file cut short meanwhile ends the connection: its length is sent.
  auto piece = std::make_unique<char[]>(kFilePiece);
  for (std::uint64_t at = 0; at < file->length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, file->length - at));
    std::size_t got = 0;
    auto read = [&] { got = read_piece(*file, at, piece.get(), want); };
    co_await on_worker(Pool::Disk, read);
    if (got != want || !co_await write_bytes(stream, piece.get(), got, s)) co_return false;
    at += got;
  }
  co_return true;
}

// After a failure reply the client may still be sending (a body over the
// limit): drop what comes until it closes, up to a bound, so that our close
// does not reset the connection before the client has read the reply.
net::awaitable<void> linger(Stream& stream, const Serving& s) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> scratch;
  std::size_t dropped = 0;
  while (dropped < 64 * 1024 * 1024) {
    stream.expires_after(s.limits.body_timeout);
    auto [read_ec, n] = co_await stream.async_read_some(net::buffer(scratch), use_tuple);
    if (read_ec) break;
    dropped += n;
  }
}

// The HTTP layer's reply to a request it will not read on; closes after it.
net::awaitable<void> refuse(Stream& stream, int status, const Serving& s) {
  Reply res = make_reply(11, false, false, status, kPlainText, failure_text(status));
  if (status == 413) res.reason("Request Entity Too Large");
  if (co_await write_reply(stream, res, nullptr, s)) co_await linger(stream, s);
}

bool expects_continue(const http::request<http::string_body>& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && base::iequals(it->value(), "100-continue");
}

// A time limit on reading a request that, unlike the stream's own expiry
// (which closes the socket), cancels the pending read and leaves the socket
// open, so that the client can still be answered 408.
struct ReadDeadline {
  struct State {
    net::steady_timer timer;
    Stream* stream;
    bool alive = true;
    bool ran_out = false;
  };
  std::shared_ptr<State> state;

  explicit ReadDeadline(Stream& stream)
      : state(std::make_shared<State>(State{net::steady_timer(stream.get_executor()), &stream})) {}
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;
  ~ReadDeadline() {
    state->alive = false;
    state->timer.cancel();
  }

  // Reads started from now on end by `when` at the latest.
  void arm(std::chrono::steady_clock::time_point when) {
    state->timer.expires_at(when);
    state->timer.async_wait([st = state](const error_code& ec) {
      // A wait that was re-armed, or whose deadline object is gone, is over;
      // so is one whose expiry moved on after it had already fired.
      if (ec || !st->alive || st->timer.expiry() > std::chrono::steady_clock::now()) return;
      st->ran_out = true;
      error_code ignored;
      st->stream->socket().cancel(ignored);
    });
  }
  bool ran_out() const { return state->ran_out; }
};

// Waits for the first byte of the connection's next request, within `limit`;
// at shutdown the wait ends at once (operation_aborted). An error when none
// came.
net::awaitable<error_code> await_request(Stream& stream, beast::flat_buffer& buffer, Lane& lane,
                                         const Serving& s, std::chrono::seconds limit) {
  if (buffer.size() > 0) {  // pipelined
    stream.expires_never();
    co_return error_code{};
  }
  if (s.stopping) co_return net::error::operation_aborted;
  stream.expires_after(limit);
  lane.idle.insert(&stream);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeaderLimit), use_tuple);
  lane.idle.erase(&stream);
  // The rest of the request is timed by read_request's own deadline.
  stream.expires_never();
  if (!ec) buffer.commit(n);
  co_return ec;
}

// What reading a request came to: read whole, closed with nobody to answer
// (a clean close between requests, a time-out, a broken socket), or else the
// status the HTTP layer answers with before it closes.
constexpr int kRead = 0;
constexpr int kQuietClose = -1;

// Reads one request (head, then body) into `parser`, the whole head by
// `head_due` and the body without a pause longer than its limit, the body's
// bytes counted in `held`. A request that runs out of time is answered 408.
net::awaitable<int> read_request(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                 HeldBytes& held, const Serving& s,
                                 std::chrono::steady_clock::time_point head_due) {
  const Limits& limits = s.limits;
  ReadDeadline deadline(stream);
  deadline.arm(head_due);
  // The head, its framing checked before any body byte is read.
  auto [ec, n] = co_await async_read_head(stream, buffer, parser);
  if (ec && deadline.ran_out()) {
    note_refusal(Refusal::HeaderTime, limits);
    co_return 408;
  }

  const auto declared = parser.content_length();
  if (!ec && !parser.is_done()) {
    if (declared && !held.grow_to(*declared, limits.body_memory)) {
      note_refusal(Refusal::BodyMemory, limits);
      co_return 503;
    }
    if (expects_continue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_bytes(stream, kContinue.data(), kContinue.size(), s))
        co_return kQuietClose;
    }
  }
  // The body: no more than the body time-out between bytes.
  while (!ec && !parser.is_done()) {
    stream.expires_never();  // the 100 Continue write armed the stream's own limit
    deadline.arm(std::chrono::steady_clock::now() + limits.body_timeout);
    std::tie(ec, n) = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (ec && deadline.ran_out()) {
      note_refusal(Refusal::BodyTime, limits);
      co_return 408;
    }
    // A body of no declared length counts as it grows.
    if (!ec && !declared && !held.grow_to(parser.get().body().size(), limits.body_memory)) {
      note_refusal(Refusal::BodyMemory, limits);
      co_return 503;
    }
  }
  if (!ec) co_return kRead;
  const bool unreadable =
      ec.category() == http::make_error_code(http::error::bad_method).category();
  if (ec == http::error::end_of_stream || !unreadable) co_return kQuietClose;
  co_return failure_status(ec);
}

// One connection. Its operations never overlap (one coroutine, one pending
// operation at a time) and it stays on its lane's single thread.
net::awaitable<void> session(tcp::socket socket, Serving& s, Lane& lane, Admission admitted) {
  (void)admitted;  // held for the life of the connection
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  std::string peer;
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) peer = remote.address().to_string();
  Stream stream(std::move(socket));
  const Limits& limits = s.limits;
  const auto connected = std::chrono::steady_clock::now();

  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    // A new connection has the head's time from its start; a kept-alive one
    // may wait idle, then has the head's time from its first byte.
    const error_code waited = co_await await_request(
        stream, buffer, lane, s, first ? limits.header_timeout : limits.idle_timeout);
    if (waited) {
      if (first && waited == beast::error::timeout) note_refusal(Refusal::HeaderTime, limits);
      break;
    }
    const auto head_due =
        (first ? connected : std::chrono::steady_clock::now()) + limits.header_timeout;

    RequestParser parser;
    configure_parser(parser);
    HeldBytes held{s.body_bytes};
    const int outcome = co_await read_request(stream, buffer, parser, held, s, head_due);
    if (outcome != kRead) {
      if (outcome != kQuietClose) co_await refuse(stream, outcome, s);
      break;
    }

    auto& req = parser.get();
    // After a shutdown began, the request in progress is the last one.
    const bool keep_alive = req.keep_alive() && !s.stopping;
    if (!known_method(req.method_string())) {
      Reply res =
          make_reply(req.version(), keep_alive, false, 400, kPlainText, "Invalid http method");
      if (!co_await write_reply(stream, res, nullptr, s) || !keep_alive) break;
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
    // Whatever escapes the chain ends this request only: a plain 500, the
    // connection closed after it, one log line.
    std::exception_ptr fault;
    try {
      co_await run_chain(s.app, c);
    } catch (...) {
      fault = std::current_exception();
    }
    const bool head = c.method == "HEAD";
    Reply res;
    if (fault) {
      const std::string text = fault_text(fault);
      base::log_line("request failed outside recovery: " + c.method + " " + c.path + ": " + text);
      c.reply_file.reset();
      res = make_reply(req.version(), false, head, 500, kPlainText, text);
    } else {
      res = make_reply(req.version(), keep_alive, head, c.status, c.content_type,
                       std::move(c.reply_body), c.reply_headers, c.reply_file.get());
    }
    const ReplyFile* body_file = head ? nullptr : c.reply_file.get();
    if (!co_await write_reply(stream, res, body_file, s) || fault || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

// Failures of accept that pass: out of descriptors or memory for a moment,
// or a client that gave up before it was accepted.
bool passing(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec == net::error::interrupted ||
         ec == net::error::try_again;
}

// A fault that ended a connection's coroutine: logged, the process serves on.
void connection_ended(std::exception_ptr fault) {
  if (fault) base::log_line("connection ended by a fault: " + fault_text(fault));
}

// Each I/O thread runs a context of its own and keeps the connections handed
// to it: no locking between I/O threads and no waking one to run another's
// handlers. New connections go to the threads in turn; those over a cap are
// closed at once, so the ones served never wait behind them.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<Lane>& lanes, Serving& s,
                                 error_code& failure) {
  auto io = acceptor.get_executor();
  std::size_t next = 0;
  for (;;) {
    Lane& lane = lanes[next];
    auto [ec, socket] = co_await acceptor.async_accept(lane.io, use_tuple);
    if (ec) {
      if (s.stopping) co_return;
      if (!passing(ec)) {
        failure = ec;
        co_return;
      }
      net::steady_timer pause(io, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    auto admitted = admit(s, peer);
    if (!admitted) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    next = (next + 1) % lanes.size();
    auto executor = socket.get_executor();
    net::co_spawn(executor, session(std::move(socket), s, lane, std::move(*admitted)),
                  connection_ended);
  }
}

// Waits until every connection has ended or the grace period is over; true
// when every one ended.
net::awaitable<bool> drained(const Serving& s) {
  const auto deadline = std::chrono::steady_clock::now() + s.limits.shutdown_grace;
  net::steady_timer tick(co_await net::this_coro::executor);
  while (s.open > 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(use_tuple);
  }
  co_return s.open == 0;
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

int serve(const App& app, const Limits& limits, std::uint16_t port) {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<Lane> lanes(threads);
  net::io_context& io = lanes[0].io;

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
    base::log_line(listen_error("listen", port, step, ec));
    return 1;
  }
  print_banner(app, port);

  start_workers();
  Serving s{app, limits};
  error_code failure;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
  for (auto& lane : lanes) busy.push_back(net::make_work_guard(lane.io));
  const auto stop_all = [&lanes] {
    for (auto& lane : lanes) lane.io.stop();
  };
  net::co_spawn(io, accept_loop(acceptor, lanes, s, failure), [&](std::exception_ptr fault) {
    connection_ended(fault);
    if (!s.stopping) stop_all();
  });

  // The first SIGTERM or SIGINT: no new connections (the listener closes, so
  // they are refused), idle ones closed, requests in progress finished within
  // the grace period. A second one ends the process at once.
  bool all_answered = false;
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code& signal_ec, int) {
    if (signal_ec) return;
    signals.async_wait([](const error_code& again, int) {
      if (again) return;
      base::log_line("second signal: ending at once");
      std::_Exit(1);
    });
    s.stopping = true;
    error_code ignored;
    acceptor.close(ignored);
    for (auto& lane : lanes) {
      net::post(lane.io, [&lane] {
        for (Stream* idle : lane.idle) idle->cancel();
      });
    }
    net::co_spawn(io, drained(s), [&](std::exception_ptr, bool all) {
      all_answered = all;
      stop_all();
    });
  });

  std::vector<std::thread> io_threads;
  for (unsigned i = 1; i < threads; ++i) {
    io_threads.emplace_back([&lanes, i] { lanes[i].io.run(); });
  }
  io.run();
  stop_all();
  for (auto& t : io_threads) t.join();
  if (s.stopping) {
    if (all_answered) {
      base::log_line("shut down: every request answered");
      return 0;
    }
    // Workers may still be inside handlers that use this frame's state.
    base::log_line("shut down: grace period over with " + std::to_string(s.open.load()) +
                   " connection(s) cut");
    std::_Exit(1);
  }
  base::log_line(
      listen_error("accept", port, "accept", failure ? failure : net::error::operation_aborted));
  return 1;
}

}  // namespace web
