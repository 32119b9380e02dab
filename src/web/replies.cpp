#include "web/replies.hpp"

#include <array>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/abort.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace web {
namespace {

namespace http = boost::beast::http;
using Field = std::pair<std::string, std::string>;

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

// Without leading and trailing spaces and tabs.
std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Text that cannot end a line of the head early: no CR, LF or NUL. One
// compare a byte: those three are below every printable one.
bool one_line(std::string_view s) {
  for (const char ch : s) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= '\r' && (byte == '\r' || byte == '\n' || byte == '\0')) return false;
  }
  return true;
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += trimmed(value);
  out += "\r\n";
}

constexpr std::string_view kContentType = "Content-Type";
// The fields the transport writes itself.
constexpr std::array<std::string_view, 4> kTransportFields = {"Content-Length", "Date",
                                                              "Connection", "Transfer-Encoding"};

// What becomes of one of the reply's fields.
enum class Kind { left_out, content_type, own };

Kind kind_of(const Field& field) {
  const auto& [name, value] = field;
  if (name.empty() || !one_line(name) || !one_line(value)) return Kind::left_out;
  if (base::iequals(name, kContentType)) return Kind::content_type;
  for (const std::string_view own : kTransportFields) {
    if (base::iequals(name, own)) return Kind::left_out;
  }
  return Kind::own;
}

}  // namespace

void append_head(std::string& out, const ReplyHead& head) {
  if (head.status < 0 || head.status > 999) base::abort_request("reply status out of range");
  const auto code = static_cast<unsigned>(head.status);
  // "HTTP/1.1 200 OK": one digit each side of the version's dot, as parsed.
  out += "HTTP/";
  out += static_cast<char>('0' + head.version / 10);
  out += '.';
  out += static_cast<char>('0' + head.version % 10);
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += head.reason.empty()
             ? std::string_view(http::obsolete_reason(static_cast<http::status>(code)))
             : head.reason;
  out += "\r\n";
  append_field(out, "Date", date_text());

  static const std::vector<Field> kNone;
  const std::vector<Field>& fields = head.fields != nullptr ? *head.fields : kNone;
  // A Content-Type among the fields replaces the reply's own, where the last
  // of them stands; fields after it of a name first seen after it follow it.
  std::size_t content_type_at = fields.size();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (base::iequals(fields[i].first, kContentType) && kind_of(fields[i]) == Kind::content_type) {
      content_type_at = i;
    }
  }
  bool typed = false;
  const auto append_type = [&] {
    if (typed) return;
    typed = true;
    if (content_type_at < fields.size()) {
      append_field(out, kContentType, fields[content_type_at].second);
    } else if (std::string_view type = head.content_type.empty() ? kPlainText : head.content_type;
               one_line(type)) {
      append_field(out, kContentType, type);
    }
  };
  if (content_type_at == fields.size()) append_type();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (kind_of(fields[i]) != Kind::own) continue;
    const std::string& name = fields[i].first;
    bool seen = false;
    for (std::size_t k = 0; k < i && !seen; ++k) {
      seen = base::iequals(fields[k].first, name) && kind_of(fields[k]) == Kind::own;
    }
    if (seen) continue;  // written with the first of its name
    if (i > content_type_at) append_type();
    for (std::size_t k = i; k < fields.size(); ++k) {
      if (base::iequals(fields[k].first, name) && kind_of(fields[k]) == Kind::own) {
        append_field(out, fields[k].first, fields[k].second);
      }
    }
  }
  append_type();

  // 1xx, 204 and 304 carry no body and no length.
  if (code >= 200 && code != 204 && code != 304) {
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, head.length).ptr;
    append_field(out, "Content-Length", std::string_view(digits, end - digits));
  }
  // HTTP/1.1 keeps the connection unless told; HTTP/1.0 closes it unless told.
  if (head.version >= 11 && !head.keep_alive) append_field(out, "Connection", "close");
  if (head.version < 11 && head.keep_alive) append_field(out, "Connection", "keep-alive");
  if (!head.request_id.empty() && one_line(head.request_id)) {
    append_field(out, "X-Request-Id", head.request_id);
  }
  out += "\r\n";
}

int failure_status(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

void append_plain_reply(std::string& out, ReplyHead head, std::string_view text) {
  head.content_type = kPlainText;
  head.length = text.size();
  append_head(out, head);
  out += text;
}

void append_refusal(std::string& out, int status, std::string_view request_id) {
  ReplyHead head;
  head.keep_alive = false;
  head.status = status;
  if (status == 413) head.reason = "Request Entity Too Large";
  head.request_id = request_id;
  append_plain_reply(out, head, failure_text(status));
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
