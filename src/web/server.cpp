#include "web/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "web/banner.hpp"
#include "web/framing.hpp"
#include "web/handoff.hpp"
#include "web/lanes.hpp"
#include "web/prefix.hpp"
#include "web/read_deadline.hpp"
#include "web/replies.hpp"
#include "web/request_log.hpp"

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

using Stream = beast::tcp_stream;

// What all connections share.
struct Serving {
  Serving(Runtime& w, const App& a, const Limits& l)
      : web(w), app(a), limits(l), admissions(limits) {}
  Runtime& web;
  const App& app;
  const Limits limits;  // a copy: the server may outlive the caller's
  Admissions admissions;
  Drain drain;
};

std::string fault_text(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown failure";
}

// Writes `bytes`, each write allowed `limit` without progress.
net::awaitable<bool> write_bytes(Stream& stream, const char* data, std::size_t size, Serving& s) {
  while (size > 0) {
    stream.expires_after(s.limits.write_timeout);
    auto [ec, n] = co_await stream.async_write_some(net::buffer(data, size), use_tuple);
    if (ec) {
      if (ec == beast::error::timeout) note_refusal(s.admissions, Refusal::WriteTime);
      co_return false;
    }
    data += n;
    size -= n;
  }
  co_return true;
}

// The pieces of one gather write, and how far the socket took them.
struct Gather {
  std::array<net::const_buffer, 4> pieces;
  std::size_t first = 0;  // the first piece not wholly written
  std::size_t count = 0;

  void add(std::string_view piece) {
    if (!piece.empty()) pieces[count++] = net::buffer(piece.data(), piece.size());
  }
  bool done() const { return first == count; }
  std::span<const net::const_buffer> rest() const { return {pieces.data() + first, count - first}; }
  void consume(std::size_t n) {
    while (n > 0 && first < count) {
      const std::size_t used = std::min(n, pieces[first].size());
      pieces[first] += used;
      n -= used;
      if (pieces[first].size() == 0) ++first;
    }
  }
};

// Writes the head and the body's pieces, then the file slice that is its body
// when there is one. False when the connection cannot go on.
net::awaitable<bool> write_reply(Stream& stream, std::string_view head, const BodyPieces& body,
                                 const ReplyFile* file, Serving& s, Lane& lane) {
  lane.lines.before_reply();
  Gather out;
  out.add(head);
  for (const auto piece : body) out.add(piece);
  // What the socket takes at once (head and body in one gather write, nearly
  // always the whole reply) goes without arming the write limit: that limit
  // is a timer set, a system call, on every reply. The socket is in
  // non-blocking mode, so this never waits; the rest is written as below.
  while (!out.done()) {
    error_code ec;
    const std::size_t n = stream.socket().write_some(out.rest(), ec);
    if (ec == net::error::would_block || ec == net::error::try_again) break;
    if (ec) co_return false;
    out.consume(n);
  }
  while (!out.done()) {
    stream.expires_after(s.limits.write_timeout);
    auto [ec, n] = co_await stream.async_write_some(out.rest(), use_tuple);
    if (ec) {
      if (ec == beast::error::timeout) note_refusal(s.admissions, Refusal::WriteTime);
      co_return false;
    }
    out.consume(n);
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
    const std::size_t got = co_await read_piece_on_worker(s.web.disk, *file, at, piece.get(), want);
    if (got != want || !co_await write_bytes(stream, piece.get(), got, s)) co_return false;
    at += got;
  }
  co_return true;
}

// After a refusal or time-out reply the client may still be sending (a body
// it was refused, the rest of a slow head): what comes is read and dropped,
// so that closing with unread bytes does not reset the connection before the
// client has read the reply. The whole linger is bounded from the reply on,
// in time and bytes, so that a client that keeps sending cannot keep its
// connection, nor its place under the caps.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 64 * 1024;

net::awaitable<void> linger(Stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  // One expiry for every read that follows, not one per read.
  stream.expires_after(kLingerTime);
  std::array<char, 16384> scratch;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    const std::size_t want = std::min(scratch.size(), kLingerBytes - dropped);
    auto [read_ec, n] =
        co_await stream.async_read_some(net::buffer(scratch.data(), want), use_tuple);
    if (read_ec) break;
    dropped += n;
  }
}

// The HTTP layer's reply to a request it will not read on; closes after it.
net::awaitable<void> refuse(Stream& stream, std::string& head, int status, Serving& s, Lane& lane) {
  // A named value, not a conditional's temporaries: GCC 12 built those, in
  // this coroutine, into a trap (SIGILL).
  std::string id;
  if (s.web.json_logs) id = new_request_id();
  head.clear();
  append_refusal(head, status, id);
  if (co_await write_reply(stream, head, {}, nullptr, s, lane)) co_await linger(stream);
}

bool expects_continue(const http::request_header<>& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && base::iequals(it->value(), "100-continue");
}

// Waits for the first byte of the connection's next request, within `limit`;
// at shutdown the wait ends at once (operation_aborted). An error when none
// came.
net::awaitable<error_code> await_request(Stream& stream, beast::flat_buffer& buffer, Lane& lane,
                                         Serving& s, std::chrono::seconds limit) {
  if (buffer.size() > 0) {  // pipelined
    stream.expires_never();
    co_return error_code{};
  }
  if (s.drain.stopping) co_return net::error::operation_aborted;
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

// How many of the buffered bytes may become body bytes when the parser takes
// them: the rest of a declared length, or all of them for a chunked body (its
// framing too, until the parser has taken them).
std::uint64_t arriving_body(const RequestParser& parser, const beast::flat_buffer& buffer) {
  const std::uint64_t buffered = buffer.size();
  const auto left = parser.content_length_remaining();
  return left ? std::min(buffered, *left) : buffered;
}

// Whether the buffer holds a whole head: bytes that do not start with an
// empty line and hold the empty line that ends a head. Anything else (a head
// cut short, empty lines before it) may need a read.
bool head_buffered(const beast::flat_buffer& buffer) {
  const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
  return !bytes.empty() && bytes.front() != '\r' && bytes.front() != '\n' &&
         bytes.find("\r\n\r\n") != std::string_view::npos;
}

// Reads one request (head, then body) into `parser`, the whole head by
// `head_due` and the body without a pause longer than its limit. The body's
// bytes are charged to `held` as they arrive, before the parser takes them:
// a body whose next bytes would pass the shared budget is answered 503 then.
// A request that runs out of time is answered 408.
net::awaitable<int> read_request(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser,
                                 HeldBytes& held, Serving& s,
                                 std::chrono::steady_clock::time_point head_due) {
  const Limits& limits = s.limits;
  ReadDeadline deadline(stream);
  // A head already whole in the buffer is taken without reading: no deadline
  // for it, and no timer set (a system call) on such a request.
  if (!head_buffered(buffer)) deadline.arm(head_due);
  // The head, its framing checked before any body byte is read.
  auto [ec, n] = co_await async_read_head(stream, buffer, parser);
  if (ec && deadline.ran_out()) {
    note_refusal(s.admissions, Refusal::HeaderTime);
    co_return 408;
  }
  if (!ec && !parser.is_done() && expects_continue(parser.get())) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!co_await write_bytes(stream, kContinue.data(), kContinue.size(), s)) co_return kQuietClose;
    stream.expires_never();  // the write armed the stream's own limit
  }

  // The body: no more than the body time-out between bytes. Each put takes
  // every buffered byte it can, so bytes are left only of a chunk's head cut
  // short, and the next read adds to them.
  parser.eager(true);
  const std::string& body = parser.get().body();
  while (!ec && !parser.is_done()) {
    if (buffer.size() > 0) {
      if (!held.grow_to(body.size() + arriving_body(parser, buffer))) {
        note_refusal(s.admissions, Refusal::BodyMemory);
        co_return 503;
      }
      buffer.consume(parser.put(buffer.data(), ec));
      held.shrink_to(body.size());
      if (ec == http::error::need_more) ec = {};
      if (ec || parser.is_done()) break;
    }
    deadline.arm(std::chrono::steady_clock::now() + limits.body_timeout);
    std::tie(ec, n) =
        co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), use_tuple);
    buffer.commit(n);
    if (ec && deadline.ran_out()) {
      note_refusal(s.admissions, Refusal::BodyTime);
      co_return 408;
    }
    if (ec == net::error::eof) {
      ec = {};
      parser.put_eof(ec);  // a body cut short: a partial message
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
  // Synchronous writes return would_block instead of waiting (write_reply);
  // asynchronous operations are not affected.
  socket.non_blocking(true, ec);
  std::string peer;
  const auto remote = socket.remote_endpoint(ec);
  if (!ec) peer = remote.address().to_string();
  Stream stream(std::move(socket));
  const Limits& limits = s.limits;
  const auto connected = std::chrono::steady_clock::now();

  beast::flat_buffer buffer;
  // Each reply's head, written here; its room stays for the next one.
  std::string head;
  for (bool first = true;; first = false) {
    // A new connection has the head's time from its start; a kept-alive one
    // may wait idle, then has the head's time from its first byte.
    const error_code waited = co_await await_request(
        stream, buffer, lane, s, first ? limits.header_timeout : limits.idle_timeout);
    if (waited) {
      if (first && waited == beast::error::timeout) note_refusal(s.admissions, Refusal::HeaderTime);
      break;
    }
    const auto head_due =
        (first ? connected : std::chrono::steady_clock::now()) + limits.header_timeout;

    RequestParser parser;
    configure_parser(parser);
    HeldBytes held{s.admissions};
    const int outcome = co_await read_request(stream, buffer, parser, held, s, head_due);
    if (outcome != kRead) {
      // What the body held goes back before the reply, which may take a while.
      std::string().swap(parser.get().body());
      held.shrink_to(0);
      if (outcome != kQuietClose) co_await refuse(stream, head, outcome, s, lane);
      break;
    }

    auto& req = parser.get();
    // After a shutdown began, the request in progress is the last one.
    const bool keep_alive = req.keep_alive() && !s.drain.stopping;
    if (!known_method(req.method_string())) {
      std::string id;
      if (s.web.json_logs) id = new_request_id();
      ReplyHead reply;
      reply.version = req.version();
      reply.keep_alive = keep_alive;
      reply.status = 400;
      reply.request_id = id;
      head.clear();
      append_plain_reply(head, reply, "Invalid http method");
      if (!co_await write_reply(stream, head, {}, nullptr, s, lane) || !keep_alive) break;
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
      co_await run_chain(s.web, s.app, c);
    } catch (...) {
      fault = std::current_exception();
    }
    const bool head_only = c.method == "HEAD";
    ReplyHead reply;
    reply.version = req.version();
    reply.keep_alive = keep_alive;
    reply.status = c.status;
    reply.content_type = c.content_type;
    reply.fields = &c.reply_headers;
    if (fault) {
      if (s.web.json_logs && c.request_id.empty()) c.request_id = request_id_of(s.app, c);
      auto text = unexpected_failure(fault_text(fault), s.web.hide_failure_texts, c.request_id);
      std::string line = "request failed outside recovery: " + c.method + " " + c.path + ": ";
      if (!c.request_id.empty()) line += "request " + c.request_id + ": ";
      base::log_line(line + text.logged, base::Level::error);
      c.reply_file.reset();
      c.reply_prefix.reset();
      c.reply_headers.clear();
      if (s.web.json_logs) c.reply_headers.emplace_back("X-Request-Id", c.request_id);
      s.web.http.count(c, 500, std::chrono::steady_clock::now() - c.start);
      c.reply_body = std::move(text.reply);
      reply.keep_alive = false;
      reply.status = 500;
      reply.content_type = kPlainText;
    }
    // 1xx, 204 and 304 carry no body; a HEAD's head tells the length a GET
    // would get.
    const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
    const ReplyFile* file = c.reply_file.get();
    const BodyPieces body = bodiless || file != nullptr ? BodyPieces{} : body_pieces(c);
    reply.length =
        file != nullptr ? file->length : body[0].size() + body[1].size() + body[2].size();
    head.clear();
    append_head(head, reply);
    const BodyPieces sent = head_only ? BodyPieces{} : body;
    const ReplyFile* body_file = head_only ? nullptr : file;
    if (!co_await write_reply(stream, head, sent, body_file, s, lane) || fault || !keep_alive) {
      break;
    }
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

// The acceptor itself is gone (closed for a drain): nothing to retry.
bool acceptor_gone(const error_code& ec) {
  return ec == net::error::operation_aborted || ec == net::error::bad_descriptor;
}

// A fault that ended a connection's coroutine: logged, the process serves on.
void connection_ended(std::exception_ptr fault) {
  if (fault) base::log_line("connection ended by a fault: " + fault_text(fault));
}

// Each I/O thread runs a context of its own and keeps the connections handed
// to it: no locking between I/O threads and no waking one to run another's
// handlers. New connections go to the threads in turn; those over a cap are
// closed at once, so the ones served never wait behind them.
net::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::vector<Lane>& lanes, Serving& s) {
  auto io = acceptor.get_executor();
  std::size_t next = 0;
  // Any other failure of accept passes (out of descriptors or memory for a
  // moment, a client that gave up, a network fault that accept(2) reports):
  // the connections being served go on, and accepting resumes after a pause.
  constexpr auto kPause = std::chrono::milliseconds(50);
  constexpr auto kLogEvery = std::chrono::minutes(1);
  std::optional<std::chrono::steady_clock::time_point> logged;
  std::uint64_t unlogged = 0;
  for (;;) {
    Lane& lane = lanes[next];
    auto [ec, socket] = co_await acceptor.async_accept(lane.io, use_tuple);
    if (ec) {
      if (s.drain.stopping || acceptor_gone(ec)) co_return;
      ++unlogged;
      const auto now = std::chrono::steady_clock::now();
      if (!logged || now - *logged >= kLogEvery) {
        base::log_line("accept failed (" + std::to_string(unlogged) +
                       " time(s) since the last line): " + ec.message() + "; retrying");
        logged = now;
        unlogged = 0;
      }
      net::steady_timer pause(io, kPause);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec).address();
    auto admitted =
        admit(s.admissions, peer.is_v4() ? std::optional(peer.to_v4().to_uint()) : std::nullopt);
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

// "listen tcp4 0.0.0.0:7071: bind: address already in use"
std::string listen_error(std::string_view op, const Listen& at, std::string_view step,
                         const error_code& ec) {
  std::string cause = ec.message();
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z')
    cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  return std::string(op) + " tcp4 " + at.address + ":" + std::to_string(at.port) + ": " +
         std::string(step) + ": " + cause;
}

}  // namespace

// Declared in this order so that the lanes, whose handlers and connection
// frames reference the shared state, end before it.
struct Server::State {
  State(Runtime& web, const App& app, const Limits& limits)
      : serving(web, app, limits), lanes(std::max(1u, std::thread::hardware_concurrency())) {}
  Serving serving;
  std::vector<Lane> lanes;
};

Server::Server(Runtime& web, const App& app, const Limits& limits)
    : state_(std::make_unique<State>(web, app, limits)) {
  if (web.count_requests) web.http.bind(app);
  web.admissions.store(&state_->serving.admissions);
}

Server::~Server() { state_->serving.web.admissions.store(nullptr); }

Served Server::serve(const Listen& at, const ServeHooks& hooks) {
  Serving& s = state_->serving;
  std::vector<Lane>& lanes = state_->lanes;
  net::io_context& io = lanes[0].io;

  // IPv4 only (read_listen checked the address).
  error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4(at.address, ec), at.port);
  tcp::acceptor acceptor(io);
  std::string_view step = "address";
  if (!ec) {
    step = "socket";
    acceptor.open(endpoint.protocol(), ec);
  }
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
    base::log_line(listen_error("listen", at, step, ec));
    return Served::failed;
  }
  print_banner(s.app, at.address, at.port);

  std::vector<net::executor_work_guard<net::io_context::executor_type>> busy;
  for (auto& lane : lanes) busy.push_back(net::make_work_guard(lane.io));
  net::co_spawn(io, accept_loop(acceptor, lanes, s), connection_ended);
  net::signal_set signals(io, SIGINT, SIGTERM);
  drain_on_signal(signals, s.drain, lanes, s.admissions.open, s.limits.shutdown_grace,
                  [&acceptor, &hooks] {
                    if (hooks.stopping) hooks.stopping();
                    error_code ignored;
                    acceptor.close(ignored);
                  });
  // Told once SIGTERM drains: a stop that follows at once must not find the
  // signal's default action still in place.
  if (hooks.listening) hooks.listening();

  run_lanes(lanes);
  return drain_outcome(s.drain, s.admissions.open) ? Served::drained : Served::cut;
}

std::string read_listen(Listen& out) {
  out = Listen{};
  const std::string text = base::env("VEXO4D_LISTEN");
  if (text.empty()) return {};
  const auto fault = [&text] {
    return "VEXO4D_LISTEN: \"" + text +
           "\" is not an IPv4 address and a port from 1 to 65535 (such as 127.0.0.1:7071)";
  };
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return fault();
  const auto port = base::whole_number(std::string_view(text).substr(colon + 1), 1, 65535);
  error_code ec;
  const auto address = net::ip::make_address_v4(text.substr(0, colon), ec);
  if (!port || ec) return fault();
  out.address = address.to_string();
  out.port = static_cast<std::uint16_t>(*port);
  return {};
}

}  // namespace web
