// Request records: each declares its fields once (JSON key, field name, kind,
// rule); parsing by content type and "required" validation are generic.
#pragma once

#include <cstdint>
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
};

// Fills the fields from the body by the request's Content-Type. Returns the
// parser's error text on failure ("Unprocessable Entity" for an unsupported
// or missing content type).
std::optional<std::string> parse_body(const Context& c, std::span<const Field> fields);

// Names of the fields whose rule fails, in field order.
std::vector<std::string_view> failed_fields(std::span<const Field> fields);

// The common frame's steps 2 and 3: parse, then validate. On failure writes the
// body-parse or validation failure reply (HTTP 400, map reply) and returns
// false; the handler then stops.
bool bind(Context& c, std::span<const Field> fields);
// Parse only (no validation), with the body-parse failure reply.
bool bind_unchecked(Context& c, std::span<const Field> fields);

}  // namespace web
