/*
 * Turns a request body into values written straight through the pointers of the caller's Field
 * list. parse_body picks a parser by content type, and the helpers in `parsing` look up fields and
 * convert text to numbers by one set of rules. failed_fields then judges the stored values, so it
 * belongs after a parse that succeeded.
 */
#include "web/body.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "web/body_parsers.hpp"

namespace web {
namespace parsing {

bool is_blank(char ch) { return kBlank.find(ch) != std::string_view::npos; }

std::optional<std::int64_t> parse_int(std::string_view s) {
  // from_chars takes no plus sign, so one is removed here. It stays when a minus follows, so "+-5"
  // is refused rather than read as -5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used: "12a" stops early and fails, as does a number beyond 64 bits.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A text target takes the value untouched, spaces included. For an integer, empty text stores 0,
// and text that is no number returns false with the target unchanged. A field with neither target
// is accepted and ignored.
bool assign_text(const Field& f, std::string value, bool trim_number) {
  if (f.text) {
    *f.text = std::move(value);
    return true;
  }
  if (f.integer) {
    const std::string_view v = trim_number ? base::trim(value, kBlank) : std::string_view(value);
    if (v.empty()) {
      *f.integer = 0;
      return true;
    }
    const auto n = parse_int(v);
    if (!n) return false;
    *f.integer = *n;
  }
  return true;
}

const Field* field_by_name(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (base::iequals(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace parsing

namespace {

constexpr std::string_view kUnprocessable = "Unprocessable Entity";

// Lower-cased content type with a vendor suffix in the subtype reduced to its
// base type: application/vnd.api+json becomes application/json. Parameters
// that follow a reduced subtype are dropped; only prefixes are compared later.
std::string media_type(std::string_view header) {
  std::string ct(header);
  for (char& ch : ct) ch = base::lower(ch);
  const std::size_t plus = ct.find('+');
  if (plus == std::string::npos) return ct;
  const std::size_t semi = ct.find(';');
  std::string suffix;
  if (semi == std::string::npos) {
    suffix = ct.substr(plus + 1);
  } else if (plus < semi) {
    // "application/vnd.api+json; charset=utf-8" yields "json" here, and so "application/json" at
    // the end.
    suffix = ct.substr(plus + 1, semi - plus - 1);
  } else {
    // The plus sits in a parameter, as in "multipart/form-data; boundary=a+b", so it marks no
    // suffix and only the type before the semicolon is returned.
    return ct.substr(0, semi);
  }
  const std::size_t slash = ct.find('/');
  if (slash == std::string::npos) return ct;
  return ct.substr(0, slash + 1) + suffix;
}

}  // namespace

std::optional<std::string> parse_body(const Context& c, std::span<const Field> fields) {
  const std::string_view header = c.header("Content-Type");
  const std::string ct = media_type(header);
  if (ct.starts_with("application/json")) return parsing::parse_json(c.body, fields);
  if (ct.starts_with("application/x-www-form-urlencoded"))
    return parsing::parse_urlencoded(c.body, fields);
  // The multipart parser gets the original header, because a boundary is case-sensitive and `ct`
  // has been lower-cased and may have lost its parameters.
  if (ct.starts_with("multipart/form-data"))
    return parsing::parse_multipart(c.body, header, fields);
  if (ct.starts_with("text/xml") || ct.starts_with("application/xml")) {
    return parsing::parse_xml(c.body, fields);
  }
  return std::string(kUnprocessable);
}

std::vector<std::string_view> failed_fields(std::span<const Field> fields) {
  std::vector<std::string_view> failed;
  for (const Field& f : fields) {
    // Zero counts as absent, so a required integer sent as 0 fails.
    const bool present = f.text ? !f.text->empty() : (f.integer && *f.integer != 0);
    // The text check is skipped for empty text, but the integer check also runs on 0. An optional
    // integer may therefore be left out only if its check accepts 0.
    const bool refused = (present && f.text && f.valid && !f.valid(*f.text)) ||
                         (f.integer && f.valid_integer && !f.valid_integer(*f.integer));
    if ((f.required && !present) || refused) failed.push_back(f.name);
  }
  return failed;
}

}  // namespace web
