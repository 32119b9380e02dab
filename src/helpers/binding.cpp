/*
 * Parses a request body into the caller's fields and answers the request itself when that fails:
 * bind_unchecked replies to a body that cannot be parsed, and bind goes on to the field rules,
 * sending all failed names together through reply_refused.
 */
#include "helpers/binding.hpp"

#include <vector>

#include "base/json.hpp"
#include "helpers/response.hpp"

namespace helpers {

bool bind_unchecked(web::Context& c, std::span<const web::Field> fields) {
  const auto err = web::parse_body(c, fields);
  if (err) reply_failure(c, *err);
  return !err;
}

bool bind(web::Context& c, std::span<const web::Field> fields) {
  if (!helpers::bind_unchecked(c, fields)) return false;
  std::vector<FieldFault> failed;
  for (const std::string_view name : web::failed_fields(fields)) {
    failed.push_back({.field = name, .tag = "required", .message = {}});
  }
  if (failed.empty()) return true;
  reply_refused(c, failed);
  return false;
}

void reply_refused(web::Context& c, std::span<const FieldFault> faults) {
  base::json::Writer w;
  w.begin_array();
  for (const auto& f : faults) {
    w.begin_object();
    w.key("Field");
    w.string(f.field);
    w.key("Tag");
    w.string(f.tag);
    // An empty message writes no "Message" key at all, so faults from bind hold just Field and
    // Tag.
    if (!f.message.empty()) {
      w.key("Message");
      w.string(f.message);
    }
    w.end_object();
  }
  w.end_array();
  reply_map(
      c, 400,
      {{"message", quoted("validation")}, {"record", std::move(w.out)}, {"status", number(400)}});
}

}  // namespace helpers
