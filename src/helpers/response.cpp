/*
 * Turns handler results into JSON text and sends it through the web layer. Record replies keep a
 * fixed key order, while map replies are sorted by key; both splice in payloads that are already
 * encoded JSON. The overloads taking a store result branch first: a fault goes to ReplyFault, a
 * value to the plain overload.
 */
#include "helpers/response.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "base/elapsed.hpp"
#include "base/json.hpp"

namespace helpers {

namespace {

// The record reply; only the administrator reply carries `listruleadmin`.
std::string encode_record(std::int64_t status, std::string_view message, std::string_view record,
                          std::optional<std::string_view> listrule, std::string_view time) {
  base::json::Writer w;
  // The 80 covers key names, punctuation, the status digits and a short time; escaping in the
  // message may still grow the buffer.
  w.out.reserve(record.size() + (listrule ? listrule->size() : 0) + message.size() + 80);
  w.begin_object();
  w.key("status");
  w.integer(status);
  w.key("message");
  w.string(message);
  w.key("record");
  // Written unescaped, so the record must already be valid JSON; an empty one becomes null, as
  // nothing after the key would break the document.
  w.raw(record.empty() ? "null" : record);
  // Absent drops the key altogether; present but empty still writes it, as null.
  if (listrule) {
    w.key("listruleadmin");
    w.raw(listrule->empty() ? "null" : *listrule);
  }
  w.key("time");
  w.string(time);
  w.end_object();
  // The move is needed because a member of a local is not moved implicitly.
  return std::move(w.out);
}

}  // namespace

std::string encode(const Response& r) {
  return encode_record(r.Status, r.Message, r.Record, std::nullopt, r.Time);
}

std::string encode(const ResponseAdmin& r) {
  return encode_record(r.Status, r.Message, r.Record, r.Listrule, r.Time);
}

// Takes its own copy to sort, so "status" added before "message" still comes out after it.
// Duplicate keys are all written, in the order added.
std::string encode(MapReply m) {
  // Map keys are written in ascending byte order, whatever order they were added in.
  std::stable_sort(m.begin(), m.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  base::json::Writer w;
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    w.raw(v.empty() ? "null" : v);
  }
  w.end_object();
  return std::move(w.out);
}

Response SaveOutcome(std::int64_t status, std::string message,
                     std::chrono::steady_clock::time_point start) {
  // The elapsed time is taken here, so call this once the save is done.
  return {.Status = status,
          .Message = std::move(message),
          .Record = "null",
          .Time = base::elapsed_since(start)};
}

std::string quoted(std::string_view s) { return base::json::quote(s); }

std::string number(std::int64_t v) {
  std::string out;
  base::json::append_integer(out, v);
  return out;
}

// The HTTP status is 200 whatever r.Status holds; that value travels only in the body.
void reply_record(web::Context& c, const Response& r) { web::reply_json(c, 200, encode(r)); }

void reply_record(web::Context& c, const ResponseAdmin& r) { web::reply_json(c, 200, encode(r)); }

void reply_map(web::Context& c, int http_status, MapReply m) {
  web::reply_json(c, http_status, encode(std::move(m)));
}

void reply_success(web::Context& c, std::string record) {
  reply_map(
      c, 200,
      {{"message", quoted("Success")}, {"record", std::move(record)}, {"status", number(200)}});
}

void reply_failure(web::Context& c, std::string_view message) {
  reply_map(c, 400, {{"message", quoted(message)}, {"record", "null"}, {"status", number(400)}});
}

void ReplyFault(web::Context& c, const store::Fault& fault) {
  web::reply_unexpected(c, fault.text);
}

void reply_record(web::Context& c, const store::Result<Response>& r) {
  // Returning here keeps a fault from being followed by a second reply and from dereferencing an
  // empty result.
  if (!r) return ReplyFault(c, r.fault());
  reply_record(c, *r);
}

void reply_record(web::Context& c, const store::Result<ResponseAdmin>& r) {
  if (!r) return ReplyFault(c, r.fault());
  reply_record(c, *r);
}

}  // namespace helpers
