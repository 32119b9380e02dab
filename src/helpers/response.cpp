#include "helpers/response.hpp"

#include <algorithm>

#include "web/elapsed.hpp"
#include "web/json.hpp"

namespace helpers {

std::string encode(const Response& r) {
  web::json::Writer w;
  w.out.reserve(r.Record.size() + r.Message.size() + 64);
  w.begin_object();
  w.key("status");
  w.integer(r.Status);
  w.key("message");
  w.string(r.Message);
  w.key("record");
  w.raw(r.Record.empty() ? "null" : r.Record);
  w.key("time");
  w.string(r.Time);
  w.end_object();
  return std::move(w.out);
}

std::string encode(const ResponseAdmin& r) {
  web::json::Writer w;
  w.out.reserve(r.Record.size() + r.Listrule.size() + r.Message.size() + 80);
  w.begin_object();
  w.key("status");
  w.integer(r.Status);
  w.key("message");
  w.string(r.Message);
  w.key("record");
  w.raw(r.Record.empty() ? "null" : r.Record);
  w.key("listruleadmin");
  w.raw(r.Listrule.empty() ? "null" : r.Listrule);
  w.key("time");
  w.string(r.Time);
  w.end_object();
  return std::move(w.out);
}

std::string encode(MapReply m) {
  // Map keys are written in ascending byte order, whatever order they were added in.
  std::stable_sort(m.begin(), m.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  web::json::Writer w;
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
  return {.Status = status,
          .Message = std::move(message),
          .Record = "null",
          .Time = web::elapsed_since(start)};
}

std::string quoted(std::string_view s) { return web::json::quote(s); }

std::string number(std::int64_t v) {
  std::string out;
  web::json::append_integer(out, v);
  return out;
}

void reply_record(web::Context& c, const Response& r) { web::reply_json(c, 200, encode(r)); }

void reply_record(web::Context& c, const ResponseAdmin& r) { web::reply_json(c, 200, encode(r)); }

void reply_map(web::Context& c, int http_status, MapReply m) {
  web::reply_json(c, http_status, encode(std::move(m)));
}

}  // namespace helpers
