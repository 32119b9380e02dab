#include "web/framing.hpp"

#include <boost/beast/core/string.hpp>

#include "base/text.hpp"

namespace web {
namespace {

namespace http = boost::beast::http;

// A line that starts with white space continues the one before it. The head
// ends at its first empty line, so no such line can follow that one.
bool folded(std::string_view raw_head) {
  for (std::size_t at = raw_head.find('\n'); at != std::string_view::npos;
       at = raw_head.find('\n', at + 1)) {
    if (at + 1 < raw_head.size() && (raw_head[at + 1] == ' ' || raw_head[at + 1] == '\t'))
      return true;
  }
  return false;
}

// Every Transfer-Encoding line together names exactly one coding, "chunked".
bool only_chunked(const http::request_header<>& head) {
  int codings = 0;
  bool chunked = false;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view coding = base::trim(rest.substr(0, comma));
      ++codings;
      chunked = boost::beast::iequals(coding, "chunked");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

void configure_parser(RequestParser& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
}

boost::system::error_code framing_fault(const http::request_header<>& head,
                                        std::string_view raw_head) {
  if (folded(raw_head)) return http::error::bad_value;
  if (head.find(http::field::transfer_encoding) == head.end()) return {};
  if (head.version() < 11 || head.find(http::field::content_length) != head.end() ||
      !only_chunked(head))
    return http::error::bad_transfer_encoding;
  return {};
}

boost::system::error_code put_head(RequestParser& parser, boost::beast::flat_buffer& buffer) {
  boost::system::error_code ec;
  const auto data = buffer.data();
  // The parser takes a head only once it is whole, in one piece: what it
  // used in the call that completed it is the raw head.
  const std::size_t used = parser.put(data, ec);
  if (!ec && parser.is_header_done())
    ec = framing_fault(parser.get().base(),
                       std::string_view(static_cast<const char*>(data.data()), used));
  buffer.consume(used);
  return ec;
}

}  // namespace web
