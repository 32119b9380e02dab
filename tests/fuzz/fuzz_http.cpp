// The HTTP request parser as the server sets it up, with its framing check:
// raw bytes from a client, arriving in two pieces.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "web/framing.hpp"

namespace {

void append(boost::beast::flat_buffer& buffer, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  auto room = buffer.prepare(size);
  std::memcpy(room.data(), data, size);
  buffer.commit(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte says where the rest splits into the two reads.
  const std::size_t split = 1 + data[0] * (size - 1) / 255;
  web::RequestParser parser;
  web::configure_parser(parser);
  boost::beast::flat_buffer buffer;
  append(buffer, data + 1, split - 1);
  auto ec = web::put_head(parser, buffer);
  if (ec == boost::beast::http::error::need_more) {
    append(buffer, data + split, size - split);
    ec = web::put_head(parser, buffer);
  } else {
    append(buffer, data + split, size - split);
  }
  if (ec) return 0;
  // The body, as far as the bytes go, then the end of the stream.
  while (!parser.is_done() && buffer.size() != 0) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec) break;
  }
  if (!parser.is_done() && (!ec || ec == boost::beast::http::error::need_more)) parser.put_eof(ec);
  return 0;
}
