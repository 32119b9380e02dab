// URL-encoded form bodies, and the filling of fields from form values.
#include <string>

#include "web/body_parsers.hpp"
#include "web/text.hpp"

namespace web::parsing {
namespace {

// "+" is a space and %XX a byte; a stray "%" stays as it is.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '+') {
      out.push_back(' ');
    } else if (ch == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace

// Fills the fields from form values by declared field name, letter case
// ignored; unknown names are ignored, a repeated name keeps its last value.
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
    values.emplace_back(url_decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : url_decode(pair.substr(eq + 1)));
  }
  return fill_form(values, fields);
}

}  // namespace web::parsing
