// Replies as the transport writes them: a request's reply from what the chain
// left in its Context, and the HTTP layer's own plain-text refusals.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/context.hpp"

namespace web {

using Reply = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// A reply of `body`, or, when `file` is set, the head of a reply whose body
// is that slice of a file (sent after it). The transport sets the length,
// date and connection headers itself; those in `headers` are left out.
Reply make_reply(unsigned version, bool keep_alive, bool head, int status,
                 std::string_view content_type, std::string body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const ReplyFile* file = nullptr);

// The status of the HTTP layer's reply to a request it could not read.
int failure_status(const boost::system::error_code& ec);

// The HTTP layer's reply to a request it will not read on (`status` 400,
// 408, 413, 431 or 503); the connection closes after it.
Reply refusal_reply(int status);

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
