// Reply heads as text: byte for byte what Beast's fields and serializer make
// of the same reply (the date aside), for the shapes of reply the server
// sends; no field can add a line to the head; the transport's refusals.
#include "web/replies.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/write.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.hpp"

namespace {

namespace http = boost::beast::http;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The date's value as "D".
std::string masked(const std::string& head) {
  static const std::regex date("\r\nDate: [^\r]*\r\n");
  return std::regex_replace(head, date, "\r\nDate: D\r\n", std::regex_constants::format_first_only);
}

std::string written(const web::ReplyHead& h) {
  std::string out = "kept";  // appended to, never replaced
  web::append_head(out, h);
  EXPECT_EQ(out.substr(0, 4), "kept");
  return masked(out.substr(4));
}

// The same reply through Beast: the fields set and inserted one by one, then
// serialized.
std::string through_beast(const web::ReplyHead& h) {
  http::response<http::empty_body> res;
  res.version(h.version);
  res.result(static_cast<unsigned>(h.status));
  res.set(http::field::date, "D");
  res.set(http::field::content_type, h.content_type.empty() ? web::kPlainText : h.content_type);
  for (const auto& [name, value] : h.fields != nullptr ? *h.fields : Fields{}) {
    const auto field = http::string_to_field(name);
    if (field == http::field::content_type) {
      res.set(field, value);
    } else if (field != http::field::content_length && field != http::field::date &&
               field != http::field::connection && field != http::field::transfer_encoding) {
      res.insert(name, value);
    }
  }
  if (h.status >= 200 && h.status != 204 && h.status != 304) res.content_length(h.length);
  res.keep_alive(h.keep_alive);
  if (!h.reason.empty()) res.reason(h.reason);
  if (!h.request_id.empty()) res.set("X-Request-Id", h.request_id);
  std::ostringstream out;
  out << res;
  return out.str();
}

web::ReplyHead head(int status, std::string_view type = {}, const Fields* fields = nullptr,
                    std::uint64_t length = 0) {
  web::ReplyHead h;
  h.status = status;
  h.content_type = type;
  h.fields = fields;
  h.length = length;
  return h;
}

TEST(ReplyHead, SameBytesAsBeastMadeThem) {
  const Fields coded = {{"Content-Encoding", "br"}, {"Vary", "Accept-Encoding"}};
  const Fields page = {{"X-Content-Type-Options", "nosniff"},
                       {"Referrer-Policy", "no-referrer"},
                       {"Content-Security-Policy", "default-src 'none'"},
                       {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
                       {"Accept-Ranges", "bytes"},
                       {"Cache-Control", "no-store"},
                       {"ETag", "\"abc\""}};
  const Fields kept_out = {{"content-length", "99"},  {"DATE", "yesterday"},
                           {"Connection", "upgrade"}, {"Transfer-Encoding", "chunked"},
                           {"Retry-After", "30"},     {"X-Request-Id", "r-1"}};
  // Of one name, wherever they stand, together where the first stands.
  const Fields twice = {{"Vary", "Origin"}, {"Allow", "GET"}, {"vary", "Accept-Encoding"}};
  // A Content-Type among the fields replaces the reply's own where the last
  // one stands, a repeat of a name before it staying before it.
  const Fields typed = {{"A", "1"}, {"content-type", "text/css"},
                        {"B", "2"}, {"CONTENT-TYPE", "text/csv"},
                        {"a", "3"}, {"C", "4"}};
  // Blanks around a value are not sent; an empty value is.
  const Fields blanks = {{"X-Pad", " \t padded\t "}, {"X-Empty", ""}, {"X-Blank", "  "}};

  std::vector<web::ReplyHead> cases = {
      head(200, "application/json", nullptr, 5),
      head(200, "application/json", &coded, 9876),
      head(404, "", nullptr, 24),
      head(200, "text/html; charset=utf-8", &page, 340),
      head(206, "text/plain; charset=utf-8", &page, 4),
      head(204),
      head(304, "", &page),
      head(101),
      head(299, "", nullptr, 1),
      head(503, "", &kept_out, 19),
      head(405, "", &twice, 18),
      head(200, "application/json", &typed, 7),
      head(200, "", &blanks, 0),
  };
  // The connection fields of each version, kept alive or not.
  for (const unsigned version : {10u, 11u}) {
    for (const bool keep : {true, false}) {
      web::ReplyHead h = head(404, "", &coded, 13);
      h.version = version;
      h.keep_alive = keep;
      cases.push_back(h);
    }
  }
  // The transport's own: a reason of its own, the request id after the rest.
  web::ReplyHead refusal = head(413, "", nullptr, 24);
  refusal.keep_alive = false;
  refusal.reason = "Request Entity Too Large";
  refusal.request_id = "0123456789abcdef";
  cases.push_back(refusal);

  for (const auto& h : cases) {
    EXPECT_EQ(written(h), through_beast(h)) << h.status << " " << h.version;
  }
}

TEST(ReplyHead, NoFieldAddsALine) {
  const Fields fields = {{"X-Split", "a\r\nSet-Cookie: stolen=1"},
                         {"X-Line", "a\nb"},
                         {"X-Return", "a\rb"},
                         {"X-Nul", std::string("a\0b", 3)},
                         {"X-Bad\r\nSet-Cookie", "x"},
                         {std::string("X-\0", 3), "x"},
                         {"", "nameless"},
                         {"Content-Type", "text/html\r\nX-Evil: 1"},
                         {"X-Fine", "kept"}};
  web::ReplyHead h = head(200, "application/json", &fields, 2);
  EXPECT_EQ(written(h),
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: application/json\r\nX-Fine: kept\r\n"
            "Content-Length: 2\r\n\r\n");
  // Nor the reply's own type or the request id.
  h = head(200, "text/plain\r\nX-Evil: 1", nullptr, 2);
  h.request_id = "a\r\nb";
  EXPECT_EQ(written(h), "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\n");
}

TEST(ReplyHead, StatusOutOfRangeIsAFault) {
  for (const int status : {-1, 1000}) {
    std::string out;
    EXPECT_THROW(web::append_head(out, head(status)), base::Abort) << status;
  }
  std::string out;
  web::append_head(out, head(0));
  EXPECT_EQ(out.substr(0, 13), "HTTP/1.1 000 ");
}

TEST(ReplyHead, Refusals) {
  struct Case {
    int status;
    std::string_view line;
    std::string_view text;
  };
  for (const Case& k :
       {Case{400, "400 Bad Request", "Bad Request"},
        Case{408, "408 Request Timeout", "Request Timeout"},
        Case{413, "413 Request Entity Too Large", "Request Entity Too Large"},
        Case{431, "431 Request Header Fields Too Large", "Request Header Fields Too Large"},
        Case{503, "503 Service Unavailable", "Service Unavailable"}}) {
    for (const std::string_view id : {"", "0123456789abcdef"}) {
      std::string out;
      web::append_refusal(out, k.status, id);
      std::string want = "HTTP/1.1 " + std::string(k.line) +
                         "\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Content-Length: " +
                         std::to_string(k.text.size()) + "\r\nConnection: close\r\n";
      if (!id.empty()) want += "X-Request-Id: " + std::string(id) + "\r\n";
      want += "\r\n" + std::string(k.text);
      EXPECT_EQ(masked(out), want) << k.status;
    }
  }
}

}  // namespace
