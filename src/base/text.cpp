/*
 * Cuts, compares, decodes, escapes and compresses text, keeping no state between calls. Trimming
 * and list splitting give back views into the caller's text, which must outlive them; decoding and
 * compression build new strings. The two percent decoders share one loop and the two deflate calls
 * another, each pair differing in a single argument.
 */
#include "base/text.hpp"

#include <zlib.h>

#include <charconv>

namespace base {

std::vector<std::string_view> comma_entries(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    // At the last entry comma is npos, so substr takes the whole rest. "a, ,b" gives "a", "" and
    // "b".
    out.push_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string host_port_text(std::string_view host, unsigned port) {
  std::string out;
  // Any colon counts as IPv6, so the host must come without a port or brackets of its own.
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string_view trim(std::string_view s, std::string_view space) {
  while (!s.empty() && space.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && space.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::optional<std::uint64_t> whole_number(std::string_view s, std::uint64_t least,
                                          std::uint64_t most) {
  std::uint64_t n = 0;
  // from_chars takes no sign and no space, and refuses a value past 64 bits.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character that is no digit: "12x" reads as 12 and is refused
  // because end falls short.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n < least || n > most) {
    return std::nullopt;
  }
  return n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

namespace {

// `form`: a "+" is a space, and a broken escape is kept as text, not refused.
std::optional<std::string> decode_escapes(std::string_view s, bool form) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (form && ch == '+') {
      out.push_back(' ');
      continue;
    }
    if (ch != '%') {
      out.push_back(ch);
      continue;
    }
    // Both digits must lie inside the text: for "%4" at i = 0, 2 < 2 fails and nothing is read
    // past the end.
    const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!form) return std::nullopt;
      out.push_back(ch);
      continue;
    }
    // "%2F" gives 2 * 16 + 15 = 47, a "/". The output is not read again, so "%2541" becomes "%41"
    // and stays so.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s) { return decode_escapes(s, false); }

// Form mode has no path to nullopt, which this dereference relies on.
std::string form_decode(std::string_view s) { return *decode_escapes(s, true); }

void append_html_escaped(std::string& out, std::string_view s, std::string_view quote) {
  for (const char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += quote;
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(ch);
    }
  }
}

namespace {

// `flush` is Z_FINISH for a whole stream or Z_FULL_FLUSH for a byte-aligned
// piece that more output may follow.
std::optional<std::string> deflate_with(std::string_view data, int level, int window_bits,
                                        int flush) {
  z_stream zs{};
  if (deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // Room for the gzip header and trailer on top of zlib's bound.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 18, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  do {
    // total_out counts the bytes written so far, so each round goes on after them. The pointer is
    // set anew because resize may move the buffer.
    if (zs.total_out == out.size()) out.resize(out.size() * 2);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, flush);
    // A flush is complete when it leaves output space unused.
  } while (rc == Z_OK && zs.avail_out == 0);
  const auto size = zs.total_out;
  deflateEnd(&zs);
  // A flush that exactly filled the buffer is asked once more and may answer Z_BUF_ERROR, having
  // nothing left to write; that counts as done.
  const bool done = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK || rc == Z_BUF_ERROR;
  if (!done) return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace

std::optional<std::string> deflate_all(std::string_view data, int level, int window_bits) {
  return deflate_with(data, level, window_bits, Z_FINISH);
}

std::optional<std::string> deflate_flushed(std::string_view data, int level, int window_bits) {
  return deflate_with(data, level, window_bits, Z_FULL_FLUSH);
}

}  // namespace base
