// Reply envelopes and the two written forms: record replies (field order) and
// map replies (keys sorted by bytes). Payloads are held as encoded JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

struct ErrorResponse {
  std::string Field;
  std::string Tag;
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

}  // namespace helpers
