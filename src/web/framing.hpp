// How a request is framed: the parser's per-message limits, and the request
// heads whose framing is refused because a proxy in front of the server could
// frame them differently (request smuggling).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "web/request_body.hpp"

namespace web {

// Requests are read into a RequestBody: room for what arrived, not for what
// the head declared.
using RequestParser = boost::beast::http::request_parser<RequestBody>;

// Request line and headers together, final CRLF included.
inline constexpr std::uint32_t kHeaderLimit = 4096;
inline constexpr std::uint64_t kBodyLimit = 4 * 1024 * 1024;

// Applies the per-message limits to a fresh parser.
void configure_parser(RequestParser& parser);

// No error when the framing of a request head is sound; otherwise the error
// that refuses it. `raw_head` is the head as received, request line to blank
// line; `head` is what the parser made of it. Every refusal is an error of the
// HTTP parser's category, which the server answers 400 "Bad Request" before
// closing the connection. Refused:
// - Transfer-Encoding together with Content-Length;
// - Transfer-Encoding that is anything but the one coding "chunked": chunked
//   not last or given twice, or any other coding. 400 rather than 501 for an
//   unknown coding: chunked is the only coding read here, and after an
//   unreadable body the connection cannot be kept either way;
// - Transfer-Encoding in an HTTP/1.0 request;
// - obsolete line folding in any header (the parser would join the lines).
boost::system::error_code framing_fault(const boost::beast::http::request_header<>& head,
                                        std::string_view raw_head);

// Gives the buffered bytes to a parser that is still reading its head and
// consumes what it took; once the head is whole, checks it (framing_fault).
// http::error::need_more while the head is incomplete.
boost::system::error_code put_head(RequestParser& parser, boost::beast::flat_buffer& buffer);

// As http::async_read_header, with the framing check: the error and the bytes
// of the head.
template <typename Stream>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> async_read_head(
    Stream& stream, boost::beast::flat_buffer& buffer, RequestParser& parser) {
  std::size_t used = 0;
  for (;;) {
    if (buffer.size() != 0) {
      const std::size_t before = buffer.size();
      const auto ec = put_head(parser, buffer);
      used += before - buffer.size();
      if (ec != boost::beast::http::error::need_more) co_return std::tuple{ec, used};
    }
    auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(boost::beast::read_size(buffer, 65536)),
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      // Closed between requests, or in the middle of a head.
      if (!parser.got_some()) co_return std::tuple{boost::beast::http::error::end_of_stream, used};
      boost::system::error_code partial;
      parser.put_eof(partial);
      co_return std::tuple{partial, used};
    }
    if (ec) co_return std::tuple{ec, used};
  }
}

}  // namespace web
