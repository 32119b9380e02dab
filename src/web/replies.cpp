#include "web/replies.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/log.hpp"

namespace web {
namespace {

namespace http = boost::beast::http;

// The Date header's text.
std::string_view date_text() {
  thread_local base::SecondText t{"%a, %d %b %Y %H:%M:%S GMT", false};
  return base::now_text(t);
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

}  // namespace

Reply make_reply(unsigned version, bool keep_alive, bool head, int status,
                 std::string_view content_type, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers,
                 const ReplyFile* file) {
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

int failure_status(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

Reply refusal_reply(int status) {
  Reply res = make_reply(11, false, false, status, kPlainText, failure_text(status));
  if (status == 413) res.reason("Request Entity Too Large");
  return res;
}

FailureText unexpected_failure(std::string text, bool hidden, std::string_view reference) {
  if (!hidden) return {text, text};
  std::string ref(reference);
  if (ref.empty()) {
    // 32 random bits: enough to tell apart the failures of one log.
    thread_local std::mt19937 random{std::random_device{}()};
    char made[9];
    std::snprintf(made, sizeof made, "%08x", static_cast<std::uint32_t>(random()));
    ref = made;
  }
  return {"Internal Server Error (ref " + ref + ")", "ref " + ref + ": " + text};
}

}  // namespace web
