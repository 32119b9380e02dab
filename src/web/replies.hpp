// Replies as the transport writes them: a reply's head as text, built into a
// buffer the connection keeps, and the HTTP layer's own plain-text refusals.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.hpp"

namespace web {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// What a reply's head says.
struct ReplyHead {
  unsigned version = 11;  // the request's: 10 for HTTP/1.0
  bool keep_alive = true;
  int status = 200;
  std::string_view reason;        // empty: the status's usual one
  std::string_view content_type;  // empty: plain text
  // The reply's own fields, in order. Content-Length, Date, Connection and
  // Transfer-Encoding among them are left out (the transport writes those);
  // a Content-Type replaces `content_type`.
  const std::vector<std::pair<std::string, std::string>>* fields = nullptr;
  std::uint64_t length = 0;  // the body's; a HEAD's: the body a GET would get
  // Set: an X-Request-Id field after all the others (the transport's own
  // replies, which carry no fields of the chain).
  std::string_view request_id;
};

// Appends the head to `out`: the status line, Date, Content-Type, the
// reply's fields (those of one name together, where the first of them
// stands), Content-Length (none for 1xx, 204 and 304), Connection when the
// version's default does not hold, then the empty line. Values lose their
// leading and trailing blanks; a field whose name is empty or whose name or
// value holds CR, LF or NUL is left out, so no value can add a line to the
// head. Throws the abort type for a status outside 0-999.
void append_head(std::string& out, const ReplyHead& head);

// Appends to `out` a whole plain-text reply: `head` (its type and length set
// here), then `text`.
void append_plain_reply(std::string& out, ReplyHead head, std::string_view text);

// The status of the HTTP layer's reply to a request it could not read.
int failure_status(const boost::system::error_code& ec);

// Appends to `out` the HTTP layer's whole reply (head and plain-text body)
// to a request it will not read on (`status` 400, 408, 413, 431 or 503);
// the connection closes after it. A `request_id` given goes last in the head.
void append_refusal(std::string& out, int status, std::string_view request_id = {});

// An unexpected failure's text (a store's error, an exception) as a 500
// reply shows it and as its log line holds it. Shown: both are the text.
// Hidden: the reply is "Internal Server Error (ref 7f3a9c01)", with a random
// reference per failure, and the log holds "ref 7f3a9c01: <text>", so the
// client learns nothing of the internals and an operator finds the cause.
// A `reference` given (the request's id in the json log format) is used
// instead of a random one.
struct FailureText {
  std::string reply;
  std::string logged;
};
FailureText unexpected_failure(std::string text, bool hidden, std::string_view reference = {});

}  // namespace web
