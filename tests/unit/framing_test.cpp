// Request heads as they arrive, through the parser as the server sets it up:
// which framings are refused, and that a refused head is refused whether it
// comes in one read or two.
#include "web/framing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

void append(boost::beast::flat_buffer& buffer, std::string_view bytes) {
  auto room = buffer.prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  buffer.commit(bytes.size());
}

// The outcome of reading `bytes` as a head, cut in two reads at `split`.
error_code read_head(std::string_view bytes, std::size_t split) {
  web::RequestParser parser;
  web::configure_parser(parser);
  boost::beast::flat_buffer buffer;
  split = std::min(split, bytes.size());
  append(buffer, bytes.substr(0, split));
  auto ec = web::put_head(parser, buffer);
  if (ec != http::error::need_more) return ec;
  append(buffer, bytes.substr(split));
  return web::put_head(parser, buffer);
}

struct Case {
  std::string_view name;
  std::string_view headers;  // between the request line and the blank line
  bool refused;
};

TEST(Framing, RefusesEveryHeadThatAProxyCouldFrameOtherwise) {
  const Case cases[] = {
      {"no body", "Host: x\r\n", false},
      {"length", "Host: x\r\nContent-Length: 5\r\n", false},
      {"chunked", "Host: x\r\nTransfer-Encoding: chunked\r\n", false},
      {"chunked, other case and spaces", "Host: x\r\nTransfer-Encoding:  ChUnKeD \r\n", false},
      {"chunked with length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", true},
      {"length with chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", true},
      {"chunked not last", "Transfer-Encoding: chunked, identity\r\nContent-Length: 5\r\n", true},
      {"chunked not last, no length", "Transfer-Encoding: chunked, identity\r\n", true},
      {"unknown coding", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", true},
      {"unknown coding, no length", "Transfer-Encoding: gzip, chunked\r\n", true},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", true},
      {"two lines", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true},
      {"coding with parameter", "Transfer-Encoding: chunked;q=1\r\n", true},
      {"empty coding", "Transfer-Encoding: \r\n", true},
      {"empty list element", "Transfer-Encoding: , chunked\r\n", true},
      {"folded coding", "Transfer-Encoding: x\r\n chunked\r\nContent-Length: 5\r\n", true},
      {"folded after empty", "Transfer-Encoding:\r\n\tchunked\r\n", true},
      {"folded other header", "Host: x\r\nX-Note: one\r\n two\r\n", true},
  };
  for (const auto& c : cases) {
    const std::string head = "POST /api/x HTTP/1.1\r\n" + std::string(c.headers) + "\r\n";
    for (const std::size_t split : {head.size(), head.size() / 2, std::size_t{1}}) {
      const error_code ec = read_head(head, split);
      EXPECT_EQ(c.refused, ec.failed()) << c.name << " / split " << split << ": " << ec.message();
      // Every refusal is one the server answers 400 and closes after.
      if (ec) {
        EXPECT_EQ(ec.category(), http::make_error_code(http::error::bad_value).category());
      }
    }
  }
}

TEST(Framing, TransferEncodingNeedsHttp11) {
  EXPECT_FALSE(read_head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 99).failed());
  EXPECT_EQ(read_head("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 99),
            http::error::bad_transfer_encoding);
}

TEST(Framing, OnlyTheHeadIsCheckedForFolding) {
  // The body's bytes follow in the same read; a line break and a space in
  // them is content, not folding.
  const std::string_view request = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\na\r\n b";
  web::RequestParser parser;
  web::configure_parser(parser);
  boost::beast::flat_buffer buffer;
  append(buffer, request);
  EXPECT_FALSE(web::put_head(parser, buffer).failed());
  EXPECT_EQ(buffer.size(), 5u);  // the body stays for the body read
}

TEST(Framing, IncompleteHeadWaitsForMore) {
  EXPECT_EQ(read_head("POST / HTTP/1.1\r\nHost: x\r\n", 99), http::error::need_more);
}

}  // namespace
