// Request records: each declares its fields once (JSON key, field name, kind,
// rule); parsing by content type and "required" validation are generic.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace web {

// One field of a request record. Exactly one of `text` / `integer` is set.
struct Field {
  std::string_view key;   // JSON key, e.g. "username"
  std::string_view name;  // declared field name, e.g. "Username"
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
  bool required = false;  // "required": text present and not empty
  // A further rule on a text field's content: text it refuses fails as an
  // absent required value does, with the same tag.
  std::function<bool(std::string_view)> valid = nullptr;
  // A rule on an integer field's value, absent or not (the record's default
  // stands for absent): a value it refuses fails as `valid` does.
  std::function<bool(std::int64_t)> valid_integer = nullptr;
};

// Fills the fields from the body by the request's Content-Type (lower-cased,
// a vendor "+suffix" subtype reduced to its base type). Returns the parser's
// error text on failure ("Unprocessable Entity" for an unsupported or missing
// content type).
// - JSON: one object; a key fills the field with that JSON key (an exact match
//   first, else letter case ignored); unknown keys are ignored but must be
//   valid JSON; null leaves a field as it is; a repeated key keeps the last
//   value; a value of the wrong kind, an empty body or text after the object
//   fails.
// - URL-encoded and multipart forms: by declared field name, letter case
//   ignored; file parts are skipped; an integer field takes decimal text
//   (empty counts as zero).
// - XML: the root element's child elements fill the fields whose declared
//   name equals the element's local name, letter case ignored; only the
//   element's own character data counts; what follows the root is not read.
std::optional<std::string> parse_body(const Context& c, std::span<const Field> fields);

// Names of the fields whose rule fails, in field order. "required" fails for
// empty text (white space is content) and, on an integer field, for zero; a
// text that its field's `valid` refuses fails too, and so does an integer
// that its field's `valid_integer` refuses.
std::vector<std::string_view> failed_fields(std::span<const Field> fields);

}  // namespace web
