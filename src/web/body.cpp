#include "web/body.hpp"

#include <simdjson.h>

#include <charconv>
#include <string>
#include <utility>

#include "web/json.hpp"
#include "web/text.hpp"

namespace web {
namespace {

namespace od = simdjson::ondemand;

constexpr std::string_view kUnprocessable = "Unprocessable Entity";

// Blanks around JSON numbers and multipart header parts.
constexpr std::string_view kBlank = " \t\r\n";

bool is_blank(char ch) { return kBlank.find(ch) != std::string_view::npos; }

// Lower-cased content type with a vendor suffix in the subtype reduced to its
// base type: application/vnd.api+json becomes application/json. Parameters
// that follow a reduced subtype are dropped; only prefixes are compared later.
std::string media_type(std::string_view header) {
  std::string ct(header);
  for (char& ch : ct) ch = lower(ch);
  const std::size_t plus = ct.find('+');
  if (plus == std::string::npos) return ct;
  const std::size_t semi = ct.find(';');
  std::string suffix;
  if (semi == std::string::npos) {
    suffix = ct.substr(plus + 1);
  } else if (plus < semi) {
    suffix = ct.substr(plus + 1, semi - plus - 1);
  } else {
    return ct.substr(0, semi);
  }
  const std::size_t slash = ct.find('/');
  if (slash == std::string::npos) return ct;
  return ct.substr(0, slash + 1) + suffix;
}

// Decimal whole number with an optional sign, in range of 64 bits.
std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Form and XML values arrive as text: an integer field takes its decimal
// value, empty text counts as zero. XML allows white space around a number,
// forms do not.
bool assign_text(const Field& f, std::string value, bool trim_number = false) {
  if (f.text) {
    *f.text = std::move(value);
    return true;
  }
  if (f.integer) {
    const std::string_view v = trim_number ? trim(value, kBlank) : std::string_view(value);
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
    if (iequals(f.name, name)) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------- JSON ----

// Deep enough for any real request; bounds the recursion on hostile nesting.
constexpr int kMaxJsonDepth = 512;

std::string json_error(simdjson::error_code e) {
  switch (e) {
    case simdjson::EMPTY:
      return "unexpected end of JSON input";
    case simdjson::DEPTH_ERROR:
      return "invalid JSON: nesting too deep";
    case simdjson::UTF8_ERROR:
      return "invalid JSON: invalid UTF-8";
    default:
      return std::string("invalid JSON: ") + simdjson::error_message(e);
  }
}

const char* kind_name(od::json_type t) {
  switch (t) {
    case od::json_type::object:
      return "object";
    case od::json_type::array:
      return "array";
    case od::json_type::string:
      return "string";
    case od::json_type::number:
      return "number";
    case od::json_type::boolean:
      return "bool";
    case od::json_type::null:
      return "null";
  }
  return "value";
}

// Reads a value that no field takes, so that a malformed one still fails the
// whole body rather than being skipped unseen.
simdjson::error_code check_value(od::value& v, int depth) {
  if (depth > kMaxJsonDepth) return simdjson::DEPTH_ERROR;
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto item : o) {
        od::field f;
        std::string_view key;
        if (auto e = std::move(item).get(f)) return e;
        if (auto e = f.unescaped_key().get(key)) return e;
        if (auto e = check_value(f.value(), depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto item : a) {
        od::value element;
        if (auto e = std::move(item).get(element)) return e;
        if (auto e = check_value(element, depth + 1)) return e;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s);
    }
    case od::json_type::number: {
      od::number n;
      return v.get_number().get(n);
    }
    case od::json_type::boolean: {
      bool b;
      const auto e = v.get_bool().get(b);
      return e == simdjson::INCORRECT_TYPE ? simdjson::T_ATOM_ERROR : e;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return e;
      return is_null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

// The field a JSON key fills: the exact key first, else the key with letter
// case ignored (the same leniency as the usual struct decoders).
const Field* field_by_key(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (iequals(f.key, key)) return &f;
  }
  return nullptr;
}

std::string type_error(std::string_view what, const Field& f) {
  std::string out = "json: cannot unmarshal ";
  out.append(what);
  out.append(" into field ");
  out.append(f.key);
  out.append(f.text ? " of type string" : " of type int64");
  return out;
}

std::optional<std::string> fill_json_field(od::value& v, const Field& f) {
  od::json_type t;
  if (auto e = v.type().get(t)) return json_error(e);
  if (t == od::json_type::null) {
    // null leaves the field as it is.
    bool is_null = false;
    if (auto e = v.is_null().get(is_null)) return json_error(e);
    if (!is_null) return json_error(simdjson::N_ATOM_ERROR);
    return std::nullopt;
  }
  if (f.text) {
    if (t != od::json_type::string) {
      if (auto e = check_value(v, 1)) return json_error(e);
      return type_error(kind_name(t), f);
    }
    std::string_view s;
    if (auto e = v.get_string().get(s)) return json_error(e);
    f.text->assign(s);
    return std::nullopt;
  }
  if (f.integer) {
    if (t != od::json_type::number) {
      if (auto e = check_value(v, 1)) return json_error(e);
      return type_error(kind_name(t), f);
    }
    const std::string_view token = trim(v.raw_json_token(), kBlank);
    od::number n;
    if (auto e = v.get_number().get(n)) return json_error(e);
    if (n.get_number_type() != od::number_type::signed_integer) {
      // A fraction, an exponent or a value beyond 64 bits.
      return type_error("number " + std::string(token), f);
    }
    *f.integer = n.get_int64();
    return std::nullopt;
  }
  if (auto e = check_value(v, 1)) return json_error(e);
  return std::nullopt;
}

std::optional<std::string> parse_json(std::string_view body, std::span<const Field> fields) {
  // A kept parser per thread for ordinary bodies; a large one gets its own so
  // that worker threads do not each hold buffers for the largest body seen.
  constexpr std::size_t kKeptCapacity = 64 * 1024;
  thread_local od::parser kept;
  od::parser fresh;
  od::parser& parser = body.size() <= kKeptCapacity ? kept : fresh;

  const simdjson::padded_string padded(body);
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc)) return json_error(e);
  od::json_type t;
  if (auto e = doc.type().get(t)) return json_error(e);
  if (t != od::json_type::object) {
    if (t == od::json_type::null) {
      bool is_null = false;
      if (auto e = doc.is_null().get(is_null)) return json_error(e);
      if (!is_null) return json_error(simdjson::N_ATOM_ERROR);
      // A null document leaves the record empty, as a null field does.
    } else {
      return std::string("json: cannot unmarshal ") + kind_name(t) + " into an object";
    }
  } else {
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return json_error(e);
    for (auto item : obj) {
      od::field f;
      std::string_view key;
      if (auto e = std::move(item).get(f)) return json_error(e);
      if (auto e = f.unescaped_key().get(key)) return json_error(e);
      const Field* target = field_by_key(fields, key);
      if (!target) {
        if (auto e = check_value(f.value(), 1)) return json_error(e);
        continue;
      }
      if (auto err = fill_json_field(f.value(), *target)) return err;
    }
  }
  // Anything but white space after the value is an error.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    return "invalid JSON: text after the top-level value";
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- forms ---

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

using FormValues = std::vector<std::pair<std::string, std::string>>;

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
    const std::string_view pname = trim(value.substr(i, eq - i), kBlank);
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
      pvalue =
          std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j), kBlank));
      i = end;
    }
    if (iequals(pname, name)) return pvalue;
  }
  return std::nullopt;
}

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
      if (iequals(trim(line.substr(0, colon), kBlank), "Content-Disposition")) {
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

// ----------------------------------------------------------------- XML ----

struct XmlCursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  bool starts(std::string_view p) const { return s.substr(i).starts_with(p); }
  void skip_blanks() {
    while (i < s.size() && is_blank(s[i])) ++i;
  }
  // Moves past the next `p`; false when there is none.
  bool skip_past(std::string_view p) {
    const std::size_t at = s.find(p, i);
    if (at == std::string_view::npos) return false;
    i = at + p.size();
    return true;
  }
};

const std::string kXmlEof = "XML syntax error: unexpected EOF";

bool xml_name_char(char ch) {
  const auto b = static_cast<unsigned char>(ch);
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '_' || ch == ':' || ch == '-' || ch == '.' || b >= 0x80;
}

std::string_view xml_name(XmlCursor& x) {
  const std::size_t start = x.i;
  while (!x.at_end() && xml_name_char(x.s[x.i])) ++x.i;
  const std::string_view name = x.s.substr(start, x.i - start);
  if (!name.empty() && ((name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.')) {
    return {};
  }
  return name;
}

// The local part of a possibly prefixed name (ns:Username -> Username).
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool xml_char_allowed(std::uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Character data up to the next "<", with the five standard entities and
// numeric character references decoded.
std::optional<std::string> xml_text(XmlCursor& x, std::string& out) {
  while (!x.at_end() && x.s[x.i] != '<') {
    const char ch = x.s[x.i];
    if (ch != '&') {
      out.push_back(ch);
      ++x.i;
      continue;
    }
    const std::size_t semi = x.s.find(';', x.i);
    if (semi == std::string_view::npos || semi - x.i > 12) {
      return std::string("XML syntax error: invalid character entity");
    }
    const std::string_view ref = x.s.substr(x.i + 1, semi - x.i - 1);
    x.i = semi + 1;
    if (ref == "lt")
      out.push_back('<');
    else if (ref == "gt")
      out.push_back('>');
    else if (ref == "amp")
      out.push_back('&');
    else if (ref == "apos")
      out.push_back('\'');
    else if (ref == "quot")
      out.push_back('"');
    else if (ref.size() >= 2 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto r =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() ||
          !xml_char_allowed(cp)) {
        return "XML syntax error: invalid character entity &" + std::string(ref) + ";";
      }
      put_utf8(out, cp);
    } else {
      return "XML syntax error: invalid character entity &" + std::string(ref) + ";";
    }
  }
  return std::nullopt;
}

// Reads a start tag from just after its "<": name and attributes, up to ">"
// or "/>". Sets `empty` for a self-closing tag.
std::optional<std::string> xml_start_tag(XmlCursor& x, std::string_view& name, bool& empty) {
  name = xml_name(x);
  if (name.empty()) return std::string("XML syntax error: expected element name after <");
  for (;;) {
    x.skip_blanks();
    if (x.at_end()) return kXmlEof;
    if (x.starts("/>")) {
      x.i += 2;
      empty = true;
      return std::nullopt;
    }
    if (x.s[x.i] == '>') {
      ++x.i;
      empty = false;
      return std::nullopt;
    }
    if (xml_name(x).empty())
      return std::string("XML syntax error: expected attribute name in element");
    x.skip_blanks();
    if (x.at_end()) return kXmlEof;
    if (x.s[x.i] != '=')
      return std::string("XML syntax error: attribute name without = in element");
    ++x.i;
    x.skip_blanks();
    if (x.at_end()) return kXmlEof;
    const char quote = x.s[x.i];
    if (quote != '"' && quote != '\'')
      return std::string("XML syntax error: unquoted or missing attribute value in element");
    const std::size_t close = x.s.find(quote, x.i + 1);
    if (close == std::string_view::npos) return kXmlEof;
    if (x.s.substr(x.i + 1, close - x.i - 1).find('<') != std::string_view::npos) {
      return std::string("XML syntax error: unescaped < inside quoted string");
    }
    x.i = close + 1;
  }
}

// Skips comments, processing instructions and a document type declaration
// outside the root element.
std::optional<std::string> xml_skip_misc(XmlCursor& x) {
  for (;;) {
    x.skip_blanks();
    if (x.starts("<?")) {
      if (!x.skip_past("?>")) return kXmlEof;
    } else if (x.starts("<!--")) {
      if (!x.skip_past("-->")) return kXmlEof;
    } else if (x.starts("<!")) {
      // <!DOCTYPE ...> with an optional internal subset in brackets.
      int brackets = 0;
      for (x.i += 2;; ++x.i) {
        if (x.at_end()) return kXmlEof;
        const char ch = x.s[x.i];
        if (ch == '[')
          ++brackets;
        else if (ch == ']')
          --brackets;
        else if (ch == '>' && brackets <= 0)
          break;
      }
      ++x.i;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<std::string> parse_xml(std::string_view body, std::span<const Field> fields) {
  XmlCursor x{body};
  if (x.starts("\xEF\xBB\xBF")) x.i += 3;
  if (auto err = xml_skip_misc(x)) return err;
  if (x.at_end()) return std::string("EOF");
  if (x.s[x.i] != '<') return std::string("XML syntax error: text before the root element");
  ++x.i;

  std::vector<std::string_view> open;  // names of the open elements, root first
  std::string_view name;
  bool empty = false;
  if (auto err = xml_start_tag(x, name, empty)) return err;
  if (empty) return std::nullopt;
  open.push_back(name);

  // The child of the root being read, when it names a field, and its text.
  const Field* current = nullptr;
  std::string text;
  while (!open.empty()) {
    if (x.at_end()) return kXmlEof;
    if (x.s[x.i] != '<') {
      std::string chunk;
      if (auto err = xml_text(x, chunk)) return err;
      if (current && open.size() == 2) text += chunk;
      continue;
    }
    if (x.starts("<!--")) {
      if (!x.skip_past("-->")) return kXmlEof;
    } else if (x.starts("<![CDATA[")) {
      const std::size_t start = x.i + 9;
      if (!x.skip_past("]]>")) return kXmlEof;
      if (current && open.size() == 2) text.append(body.substr(start, x.i - 3 - start));
    } else if (x.starts("<?")) {
      if (!x.skip_past("?>")) return kXmlEof;
    } else if (x.starts("<!")) {
      return std::string("XML syntax error: unexpected <! inside an element");
    } else if (x.starts("</")) {
      x.i += 2;
      const std::string_view end_name = xml_name(x);
      x.skip_blanks();
      if (x.at_end()) return kXmlEof;
      if (x.s[x.i] != '>')
        return std::string("XML syntax error: invalid characters between </ and >");
      ++x.i;
      if (end_name != open.back()) {
        return "XML syntax error: element <" + std::string(open.back()) + "> closed by </" +
               std::string(end_name) + ">";
      }
      if (open.size() == 2 && current) {
        if (!assign_text(*current, std::move(text), true)) {
          return "xml: cannot convert value of " + std::string(current->name) + " to an integer";
        }
        current = nullptr;
      }
      open.pop_back();
    } else {
      ++x.i;
      if (auto err = xml_start_tag(x, name, empty)) return err;
      if (open.size() == 1) {
        // A child of the root: the element names the field it fills.
        current = field_by_name(fields, local_name(name));
        text.clear();
        if (empty && current) {
          if (!assign_text(*current, std::string())) return std::string("xml: bad value");
          current = nullptr;
        }
      }
      if (!empty) open.push_back(name);
    }
  }
  // What follows the root element is not read.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_body(const Context& c, std::span<const Field> fields) {
  const std::string_view header = c.header("Content-Type");
  const std::string ct = media_type(header);
  if (ct.starts_with("application/json")) return parse_json(c.body, fields);
  if (ct.starts_with("application/x-www-form-urlencoded")) return parse_urlencoded(c.body, fields);
  if (ct.starts_with("multipart/form-data")) return parse_multipart(c.body, header, fields);
  if (ct.starts_with("text/xml") || ct.starts_with("application/xml")) {
    return parse_xml(c.body, fields);
  }
  return std::string(kUnprocessable);
}

std::vector<std::string_view> failed_fields(std::span<const Field> fields) {
  std::vector<std::string_view> failed;
  for (const Field& f : fields) {
    const bool present = f.text ? !f.text->empty() : (f.integer && *f.integer != 0);
    const bool refused = present && f.text && f.valid && !f.valid(*f.text);
    if ((f.required && !present) || refused) failed.push_back(f.name);
  }
  return failed;
}

bool bind_unchecked(Context& c, std::span<const Field> fields) {
  const auto err = parse_body(c, fields);
  if (!err) return true;
  // Map reply: keys in byte order.
  json::Writer w;
  w.begin_object();
  w.key("message");
  w.string(*err);
  w.key("record");
  w.null();
  w.key("status");
  w.integer(400);
  w.end_object();
  reply_json(c, 400, std::move(w.out));
  return false;
}

bool bind(Context& c, std::span<const Field> fields) {
  if (!bind_unchecked(c, fields)) return false;
  const auto failed = failed_fields(fields);
  if (failed.empty()) return true;
  json::Writer w;
  w.begin_object();
  w.key("message");
  w.string("validation");
  w.key("record");
  w.begin_array();
  for (const std::string_view name : failed) {
    w.begin_object();
    w.key("Field");
    w.string(name);
    w.key("Tag");
    w.string("required");
    w.end_object();
  }
  w.end_array();
  w.key("status");
  w.integer(400);
  w.end_object();
  reply_json(c, 400, std::move(w.out));
  return false;
}

}  // namespace web
