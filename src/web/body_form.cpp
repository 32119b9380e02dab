// URL-encoded form bodies, and the filling of fields from form values.
#include <string>

#include "base/text.hpp"
#include "web/body_parsers.hpp"

namespace web::parsing {

// Cuts a URL-encoded body into decoded name and value pairs, then assigns them to fields in body
// order, so a repeated name is assigned again. The first value that cannot be converted ends the
// work, and fields filled before it keep their new values.
std::optional<std::string> fill_form(const FormValues& values, std::span<const Field> fields) {
  for (const auto& [name, value] : values) {
    const Field* f = field_by_name(fields, name);
    if (!f) continue;
    if (!assign_text(*f, value)) {
      return "schema: error converting value for \"" + name + "\"";
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_urlencoded(std::string_view body, std::span<const Field> fields) {
  FormValues values;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    // Cutting comes before decoding, so an encoded separator stays content; a=b=c gives "a" and
    // "b=c".
    values.emplace_back(
        base::form_decode(pair.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : base::form_decode(pair.substr(eq + 1)));
  }
  return fill_form(values, fields);
}

}  // namespace web::parsing
