// A handler's first steps: the request's body read into its record's fields
// and their rules checked, with the standard failure replies.
#pragma once

#include <span>
#include <string_view>

#include "web/body.hpp"
#include "web/context.hpp"

namespace helpers {

// A handler's first steps: parse the body into the request record's fields,
// then check their rules. On failure writes the body-parse failure reply or
// the validation failure reply (HTTP 400, a map reply whose `record` lists
// each failed field's name and rule, {"Field","Tag"}, in field order) and
// returns false; the
// handler then stops.
bool bind(web::Context& c, std::span<const web::Field> fields);
// Parse only (no rules), with the body-parse failure reply.
bool bind_unchecked(web::Context& c, std::span<const web::Field> fields);

// A save refused for what its data would do: the validation failure reply
// listing each of `faults` (field, tag and, when there is one, a "Message"
// saying why). bind's reply for missing fields is the same, without messages.
struct FieldFault {
  std::string_view field;
  std::string_view tag;
  std::string_view message;
};
void reply_refused(web::Context& c, std::span<const FieldFault> faults);

}  // namespace helpers
