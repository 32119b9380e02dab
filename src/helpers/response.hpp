// Reply envelopes and the two written forms: record replies (field order) and
// map replies (keys sorted by bytes). Payloads are held as encoded JSON.
// Reading and checking a request's body is helpers/binding.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/outcome.hpp"
#include "web/context.hpp"

namespace helpers {

struct Response {
  std::int64_t Status = 0;
  std::string Message;
  std::string Record = "null";  // encoded JSON: null, an object or a list
  std::string Time;
};

struct ResponseAdmin {
  std::int64_t Status = 0;
  std::string Message;
  std::string Record = "null";
  std::string Listrule = "null";
  std::string Time;
};

// A save's outcome: status and message, no record, the time since `start`.
Response SaveOutcome(std::int64_t status, std::string message,
                     std::chrono::steady_clock::time_point start);

// Record replies: keys in field order.
std::string encode(const Response& r);
std::string encode(const ResponseAdmin& r);

// A map reply: (key, encoded JSON value) pairs, written with keys sorted.
using MapReply = std::vector<std::pair<std::string, std::string>>;
std::string encode(MapReply m);

// JSON helpers for building map values.
std::string quoted(std::string_view s);
std::string number(std::int64_t v);

// HTTP 200 + application/json + the encoded record reply.
void reply_record(web::Context& c, const Response& r);
void reply_record(web::Context& c, const ResponseAdmin& r);
void reply_map(web::Context& c, int http_status, MapReply m);

// A success map reply: HTTP 200, `message` "Success", `record` (an encoded
// JSON value) and `status` 200.
void reply_success(web::Context& c, std::string record);

// The body-parse and the operation failure reply: HTTP 400, a map reply with
// `message`, a null `record` and `status` 400.
void reply_failure(web::Context& c, std::string_view message);

// A failed store operation's reply: the failure's text, which the chain
// answers as a 500 text/plain reply (web::reply_unexpected). The one place
// the handlers and the guard answer a failure of the store or of a change;
// they return after it.
void ReplyFault(web::Context& c, const store::Fault& fault);

// The record reply of a read, or its failure's (ReplyFault).
void reply_record(web::Context& c, const store::Result<Response>& r);
void reply_record(web::Context& c, const store::Result<ResponseAdmin>& r);

// The encoded reply of a read, or its failure.
template <class Reply>
store::Result<std::string> Encoded(const store::Result<Reply>& r) {
  if (!r) return r.fault();
  return encode(*r);
}

}  // namespace helpers
