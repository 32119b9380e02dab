#include "base/json.hpp"

#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {
namespace {

// Bytes that can be copied as they are: printable ASCII other than the quote,
// the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> make_safe_table() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr auto kSafe = make_safe_table();

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the byte at
// s[i] does not start one: overlong forms, surrogates and code points above
// U+10FFFF are invalid, as are truncated sequences.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < left && at(i + k) >= lo && at(i + k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Index of the first byte at or after `i` that is not in kSafe (n if none).
std::size_t skip_safe(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: controls and non-ASCII bytes (signed < 0x20) and
  // the five characters that need an escape.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && kSafe[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  const std::size_t n = s.size();
  while (i < n) {
    i = skip_safe(s.data(), i, n);
    if (i == n) break;
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const std::size_t len = utf8_length(s, i);
      if (len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 / U+2029 break JavaScript string literals.
        out.append(s.data() + run, i - run);
        out.append(s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      if (len != 0) {
        i += len;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append("\\ufffd");
      run = ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (b) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
    run = ++i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string quote(std::string_view s) {
  std::string out;
  append_string(out, s);
  return out;
}

void Writer::begin_object() {
  if (need_comma) out.push_back(',');
  out.push_back('{');
  need_comma = false;
}

void Writer::end_object() {
  out.push_back('}');
  need_comma = true;
}

void Writer::begin_array() {
  if (need_comma) out.push_back(',');
  out.push_back('[');
  need_comma = false;
}

void Writer::end_array() {
  out.push_back(']');
  need_comma = true;
}

void Writer::key(std::string_view k) {
  if (need_comma) out.push_back(',');
  append_string(out, k);
  out.push_back(':');
  need_comma = false;
}

void Writer::string(std::string_view v) {
  if (need_comma) out.push_back(',');
  append_string(out, v);
  need_comma = true;
}

void Writer::integer(std::int64_t v) {
  if (need_comma) out.push_back(',');
  append_integer(out, v);
  need_comma = true;
}

void Writer::null() { raw("null"); }

void Writer::raw(std::string_view json) {
  if (need_comma) out.push_back(',');
  out.append(json);
  need_comma = true;
}

}  // namespace base::json
