// A request body through the parser as the server sets it up: its room
// follows the bytes that arrived, never the length the head declared.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "web/framing.hpp"

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// Gives `bytes` to the parser as they would arrive, `piece` bytes a read;
// bytes it cannot take yet (a chunk's head cut short) wait for the next read.
// The first error.
error_code put_in_pieces(web::RequestParser& parser, std::string_view bytes, std::size_t piece) {
  std::string pending;
  error_code ec;
  while (!bytes.empty() && !ec) {
    pending.append(bytes.substr(0, piece));
    bytes.remove_prefix(std::min(piece, bytes.size()));
    pending.erase(0, parser.put(boost::asio::buffer(pending), ec));
    if (ec == http::error::need_more) ec = {};
  }
  EXPECT_TRUE(pending.empty());
  return ec;
}

// Sets `parser` up as the server does and gives it a whole head.
void read_head(web::RequestParser& parser, const std::string& head) {
  web::configure_parser(parser);
  parser.eager(true);
  error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec.failed()) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
}

TEST(RequestBody, RoomFollowsWhatArrivedUpToTheDeclaredLength) {
  constexpr std::size_t kDeclared = 3'000'000;
  web::RequestParser parser;
  read_head(parser, "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kDeclared) + "\r\n\r\n");
  std::string sent(kDeclared, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);

  ASSERT_FALSE(put_in_pieces(parser, std::string_view(sent).substr(0, 1024), 1024).failed());
  EXPECT_EQ(parser.get().body(), sent.substr(0, 1024));
  EXPECT_LT(parser.get().body().capacity(), 4096u);  // not the 3 MB declared

  ASSERT_FALSE(put_in_pieces(parser, std::string_view(sent).substr(1024), 65536).failed());
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.get().body(), sent);
  // Doubling stops at the declared length rather than passing it.
  EXPECT_EQ(parser.get().body().capacity(), kDeclared);
}

TEST(RequestBody, ChunkedBodyGrowsChunkByChunk) {
  web::RequestParser parser;
  read_head(parser, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string wire;
  std::string whole;
  for (int i = 0; i < 40; ++i) {
    const std::string chunk(1000, static_cast<char>('A' + i % 26));
    wire += "3e8\r\n" + chunk + "\r\n";
    whole += chunk;
  }
  ASSERT_FALSE(put_in_pieces(parser, wire.substr(0, 3000), 700).failed());
  EXPECT_LT(parser.get().body().capacity(), 8192u);
  wire += "0\r\n\r\n";
  ASSERT_FALSE(put_in_pieces(parser, std::string_view(wire).substr(3000), 700).failed());
  EXPECT_TRUE(parser.is_done());
  EXPECT_EQ(parser.get().body(), whole);
}

}  // namespace
