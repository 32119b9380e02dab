/*
 * Builds the exact bytes that history entries are hashed over, chains them with SHA-256 and reads
 * stored values texts back. Column values pass through ValidText and append_canonical into a
 * values text; CanonicalEntry embeds two such texts beside an entry's other fields, and ChainHash
 * digests the result behind the previous hash. Any change here to key order, escaping or spacing
 * alters the hashes, so entries already stored would no longer match. ParseValues goes the other
 * way, from text to fields.
 */
#include "models/history-chain.hpp"

#include <openssl/sha.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <cstdio>

namespace models {
namespace {

namespace od = simdjson::ondemand;

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence that starts at s[i] (1 to 4), or 0: an
// overlong form, a surrogate, a code point past U+10FFFF, a cut sequence.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Unchecked read: the caller keeps i below s.size(), and cont tests k against left before it
  // reads.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(k) >= lo && at(k) <= hi;
  };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The second byte's range settles the rest: E0 80 80 would be overlong, and ED A0 80 would be
    // the surrogate U+D800.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 90 80 80 is U+10000, the first to need four bytes; F4 8F BF BF is U+10FFFF, the last.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void append_canonical(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass for a control character
    // below.
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string CanonicalString(std::string_view s) {
  std::string out;
  append_canonical(out, s);
  return out;
}

std::string ValidText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so the next is judged afresh: E2 82 41 gives two U+FFFD, then A.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string ValuesText(const entities::Tracked& t, const HistoryValues& values,
                       std::string_view password) {
  std::string out = "{";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_canonical(out, t.columns[i].json);
    out.push_back(':');
    // Values may be fewer than the columns; the missing ones are written as null.
    if (i < values.size() && values[i]) {
      append_canonical(out, ValidText(*values[i]));
    } else {
      out += "null";
    }
  }
  if (!password.empty()) {
    out += ",\"password\":";
    append_canonical(out, password);
  }
  out.push_back('}');
  return out;
}

std::string CanonicalEntry(const HistoryEntry& e) {
  std::string out;
  out.reserve(96 + e.at.size() + e.actor.size() + e.key.size() + e.before.size() + e.after.size());
  out += "{\"seq\":" + std::to_string(e.seq);
  out += ",\"at\":";
  append_canonical(out, e.at);
  out += ",\"actor\":";
  append_canonical(out, e.actor);
  out += ",\"kind\":";
  append_canonical(out, e.kind);
  out += ",\"key\":";
  append_canonical(out, e.key);
  out += ",\"action\":";
  append_canonical(out, e.action);
  out += ",\"before\":";
  // Already JSON, so appended raw; quoting it would change the hash.
  out += e.before;
  out += ",\"after\":";
  out += e.after;
  out.push_back('}');
  return out;
}

std::string ChainHash(std::string_view previous, std::string_view canonical) {
  std::string input;
  input.reserve(previous.size() + canonical.size());
  // No separator is needed, as a previous hash always has 64 characters.
  input.append(previous).append(canonical);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  std::string out;
  out.reserve(2 * digest.size());
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::optional<StoredValues> ParseValues(std::string_view text) {
  StoredValues out;
  if (text == "null") {
    out.none = true;
    return out;
  }
  thread_local od::parser parser;
  // simdjson reads past the end of its input, hence the padded copy.
  const simdjson::padded_string padded(text);
  od::document doc;
  od::object obj;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) return std::nullopt;
  for (auto item : obj) {
    od::field field;
    std::string_view key;
    // Parsing is lazy, so a syntax error can surface after some fields were collected; those are
    // dropped.
    if (std::move(item).get(field) || field.unescaped_key().get(key)) return std::nullopt;
    od::value value = field.value();
    od::json_type type;
    if (value.type().get(type)) return std::nullopt;
    if (type == od::json_type::null) {
      bool is_null = false;
      // The type comes from the first character alone; is_null checks the whole word.
      if (value.is_null().get(is_null) || !is_null) return std::nullopt;
      out.fields.emplace_back(std::string(key), std::nullopt);
    } else if (type == od::json_type::string) {
      std::string_view s;
      if (value.get_string().get(s)) return std::nullopt;
      // Copied, because the view points into the parser's buffer, which the next call reuses.
      out.fields.emplace_back(std::string(key), std::string(s));
    } else {
      return std::nullopt;
    }
  }
  const char* rest = nullptr;
  // A location is still available only when text follows the object, as in {"a":null}x.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) return std::nullopt;
  return out;
}

std::string HistoryTime() {
  using namespace std::chrono;
  // Cut to microseconds first, so the fraction fits six digits: 1500 microseconds print as
  // .001500.
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss time{now - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
                static_cast<long long>(time.subseconds().count()));
  return buf;
}

}  // namespace models
