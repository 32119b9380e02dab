// XML request bodies, read by hand: the root element's children fill the fields.
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "web/body_parsers.hpp"

namespace web::parsing {
namespace {

// Walks an XML body once with a single cursor and assigns the text of the root's children to
// matching fields. parse_xml skips the prolog, reads the root's start tag, then loops over text
// and markup until the stack of open names is empty. The helpers share the cursor and return error
// text on failure, or nothing on success. Names are views into the body, so it must outlive the
// parse. Each field is assigned as its element closes, so an error further on leaves earlier
// fields filled.
struct XmlCursor {
  std::string_view s;
  std::size_t i = 0;

  bool at_end() const { return i >= s.size(); }
  // substr throws when i is beyond the end, so code that moves the cursor must keep i at or below
  // s.size(); equal is fine and matches nothing.
  bool starts(std::string_view p) const { return s.substr(i).starts_with(p); }
  void skip_blanks() {
    while (i < s.size() && is_blank(s[i])) ++i;
  }
  // Moves past the next `p`; false when there is none.
  bool skip_past(std::string_view p) {
    const std::size_t at = s.find(p, i);
    // On failure the cursor stays where it was.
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
  // A name may not begin with a digit, "-" or "."; the cursor has still moved past it, and callers
  // see the same empty result as for no name at all.
  if (!name.empty() && ((name[0] >= '0' && name[0] <= '9') || name[0] == '-' || name[0] == '.')) {
    return {};
  }
  return name;
}

// The local part of a possibly prefixed name (ns:Username -> Username).
std::string_view local_name(std::string_view name) {
  // The last colon counts, so a:b:Username also gives Username.
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Expects a code point that xml_char_allowed has accepted. For example 0x20AC takes the three-byte
// branch and becomes E2 82 AC.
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

// Keeps out NUL and most other control characters, the surrogates D800 to DFFF, and anything above
// 10FFFF.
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
    // Allows at most 11 characters between "&" and ";", enough for the longest plain reference,
    // such as #x10FFFF with 8. A bare "&" therefore fails instead of pairing with a distant
    // semicolon.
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
      // Only a lower-case x marks hexadecimal: &#x41; and &#65; both give "A".
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      const auto r =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // from_chars stops quietly at the first character that is no digit, so the end pointer is
      // compared too; a number beyond 32 bits shows up in r.ec.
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
    // The value ends at the same kind of quote that opened it, so the other kind, "/>" and ">" may
    // stand inside. Attribute values are passed over, not kept.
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
      // A ">" inside the brackets ends an inner declaration, not the DOCTYPE, so only one outside
      // them stops the loop.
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
      // The loop breaks with the cursor still on ">".
      ++x.i;
    } else {
      return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> parse_xml(std::string_view body, std::span<const Field> fields) {
  XmlCursor x{body};
  // A UTF-8 byte order mark is not a blank and would otherwise be refused as text before the root.
  if (x.starts("\xEF\xBB\xBF")) x.i += 3;
  if (auto err = xml_skip_misc(x)) return err;
  if (x.at_end()) return std::string("EOF");
  if (x.s[x.i] != '<') return std::string("XML syntax error: text before the root element");
  ++x.i;

  // The depth steers the loop: size 1 is directly inside the root, size 2 directly inside one of
  // its children.
  std::vector<std::string_view> open;  // names of the open elements, root first
  std::string_view name;
  bool empty = false;
  if (auto err = xml_start_tag(x, name, empty)) return err;
  // A self-closing root has no children, so the fields stay untouched.
  if (empty) return std::nullopt;
  open.push_back(name);

  // The child of the root being read, when it names a field, and its text.
  const Field* current = nullptr;
  std::string text;
  while (!open.empty()) {
    if (x.at_end()) return kXmlEof;
    if (x.s[x.i] != '<') {
      std::string chunk;
      // Text is decoded at every depth, so a bad entity fails the body even where the text is then
      // dropped.
      if (auto err = xml_text(x, chunk)) return err;
      // Text of deeper elements is left out: a<b>x</b>c inside a child yields "ac".
      if (current && open.size() == 2) text += chunk;
      continue;
    }
    if (x.starts("<!--")) {
      if (!x.skip_past("-->")) return kXmlEof;
    } else if (x.starts("<![CDATA[")) {
      // 9 is the length of the CDATA opener. After skip_past the cursor is behind "]]>", hence the
      // 3 taken off below; the content is taken raw, with no entities decoded.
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
      // Compares the whole name, prefix and letter case included, although the field lookup
      // ignores both.
      if (end_name != open.back()) {
        return "XML syntax error: element <" + std::string(open.back()) + "> closed by </" +
               std::string(end_name) + ">";
      }
      // Tested before the pop, so size 2 means that a child of the root is closing.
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
      // Tested before the push, so size 1 means that the new element's parent is the root. Deeper
      // elements leave current alone, and the child's text goes on after them.
      if (open.size() == 1) {
        // A child of the root: the element names the field it fills.
        current = field_by_name(fields, local_name(name));
        text.clear();
        // A self-closing child gets no end tag, so its empty value is assigned here: an integer
        // field becomes zero.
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

}  // namespace web::parsing
