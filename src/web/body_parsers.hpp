// The parsers behind parse_body, one a content type, and the field helpers
// they share. Each returns the error text of a body it cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/body.hpp"

namespace web::parsing {

// Blanks around JSON numbers and multipart header parts.
inline constexpr std::string_view kBlank = " \t\r\n";
bool is_blank(char ch);

// Decimal whole number with an optional sign, in range of 64 bits.
std::optional<std::int64_t> parse_int(std::string_view s);

// Form and XML values arrive as text: an integer field takes its decimal
// value, empty text counts as zero. XML allows white space around a number,
// forms do not.
bool assign_text(const Field& f, std::string value, bool trim_number = false);

// The field of that declared name, letter case ignored; null for none.
const Field* field_by_name(std::span<const Field> fields, std::string_view name);

using FormValues = std::vector<std::pair<std::string, std::string>>;

// Fills the fields from form values by declared field name, letter case
// ignored; unknown names are ignored, a repeated name keeps its last value.
std::optional<std::string> fill_form(const FormValues& values, std::span<const Field> fields);

std::optional<std::string> parse_json(std::string_view body, std::span<const Field> fields);
std::optional<std::string> parse_urlencoded(std::string_view body, std::span<const Field> fields);
// `content_type` is the header as sent: it carries the boundary.
std::optional<std::string> parse_multipart(std::string_view body, std::string_view content_type,
                                           std::span<const Field> fields);
std::optional<std::string> parse_xml(std::string_view body, std::span<const Field> fields);

}  // namespace web::parsing
