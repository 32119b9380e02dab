// multipart/form-data bodies: the text parts fill the fields; files are skipped.
#include <string>

#include "base/text.hpp"
#include "web/body_parsers.hpp"

namespace web::parsing {
namespace {

// The value of parameter `name` in a header value such as
// `form-data; name="x"` or `multipart/form-data; boundary=abc`. Quoted values
// may hold backslash escapes.
std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && is_blank(value[i])) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view pname = base::trim(value.substr(i, eq - i), kBlank);
    std::size_t j = eq + 1;
    while (j < value.size() && is_blank(value[j])) ++j;
    std::string pvalue;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        pvalue.push_back(value[j++]);
      }
      if (j >= value.size()) return std::nullopt;  // unterminated quote
      ++j;
      i = value.find(';', j);
    } else {
      const std::size_t end = value.find(';', j);
      pvalue = std::string(
          base::trim(value.substr(j, end == std::string_view::npos ? end : end - j), kBlank));
      i = end;
    }
    if (base::iequals(pname, name)) return pvalue;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_multipart(std::string_view body, std::string_view content_type,
                                           std::span<const Field> fields) {
  const auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return std::string("multipart: missing or invalid boundary");
  }
  const std::string delimiter = "--" + *boundary;
  const std::string truncated = "multipart: unexpected end of body";

  std::size_t pos = body.find(delimiter);
  if (pos == std::string_view::npos) return truncated;
  pos += delimiter.size();
  FormValues values;
  for (;;) {
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) == "\r\n") {
      pos += 2;
    } else if (body.substr(pos, 1) == "\n") {
      pos += 1;
    } else {
      return pos >= body.size() ? truncated : std::string("multipart: malformed delimiter line");
    }

    // Part headers up to an empty line.
    std::optional<std::string> name;
    bool is_file = false;
    for (;;) {
      const std::size_t eol = body.find('\n', pos);
      if (eol == std::string_view::npos) return truncated;
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::string("multipart: malformed part header");
      if (base::iequals(base::trim(line.substr(0, colon), kBlank), "Content-Disposition")) {
        const std::string_view value = line.substr(colon + 1);
        name = header_param(value, "name");
        is_file = header_param(value, "filename").has_value();
      }
    }

    // Content up to the next delimiter, which starts on a line of its own.
    const std::string marker = "\n" + delimiter;
    const std::size_t next = body.find(marker, pos > 0 ? pos - 1 : 0);
    if (next == std::string_view::npos || next + 1 < pos) return truncated;
    // The delimiter's line break may be the one that ended the headers:
    // then the content is empty.
    std::size_t end = next < pos ? pos : next;
    if (end > pos && body[end - 1] == '\r') --end;
    if (name && !is_file) values.emplace_back(*name, std::string(body.substr(pos, end - pos)));
    pos = next + marker.size();
  }
  return fill_form(values, fields);
}

}  // namespace web::parsing
