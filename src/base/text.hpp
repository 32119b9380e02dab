// Small text helpers shared by the HTTP layer, the .env reader and the
// encoders: trimming, ASCII case, hex digits and percent decoding, HTML
// escaping, whole numbers, the weight of an Accept-Encoding item and
// one-shot deflate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Header white space: what HTTP allows around a field value or list item.
inline constexpr std::string_view kHeaderSpace = " \t";

// `s` without the characters of `space` at either end.
std::string_view trim(std::string_view s, std::string_view space = kHeaderSpace);

// The entries of a comma-separated list, each trimmed; empty entries kept
// (an empty text is one empty entry), for the reader to judge.
std::vector<std::string_view> comma_entries(std::string_view text);

// "host:port", with an IPv6 address in brackets ("[::1]:3306").
std::string host_port_text(std::string_view host, unsigned port);

// ASCII lower case; other bytes as they are.
char lower(char ch);

// Equal when ASCII letter case is ignored.
bool iequals(std::string_view a, std::string_view b);
// The value of one hex digit, or -1.
int hex_value(char ch);

// A decimal whole number written with digits only (no sign, no spaces), from
// `least` to `most`; nullopt for anything else, an empty text included.
std::optional<std::uint64_t> whole_number(std::string_view s, std::uint64_t least,
                                          std::uint64_t most);

// Percent-decodes once; nullopt for a broken escape (a "%" not followed by
// two hex digits).
std::optional<std::string> percent_decode(std::string_view s);
// Form text: "+" is a space and %XX a byte; a broken escape stays as it is.
std::string form_decode(std::string_view s);

// Appends `s` with & < > " ' as character references; `quote` is the one
// used for the double quote.
void append_html_escaped(std::string& out, std::string_view s, std::string_view quote = "&quot;");

// `data` deflated in one go at `level`; `window_bits` as zlib takes them
// (15 zlib, 15 + 16 gzip, -15 raw). Nothing when zlib fails (no memory): the
// caller sends or keeps the data as it is.
std::optional<std::string> deflate_all(std::string_view data, int level, int window_bits);
// The same ending in a full flush, not a final block, so that more deflate
// output may follow it.
std::optional<std::string> deflate_flushed(std::string_view data, int level, int window_bits);

}  // namespace base
