// Reply compression of the chain's third stage: Brotli 4, else gzip 6, else
// deflate 6, as the client's Accept-Encoding allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/context.hpp"

namespace web {

// The coding to use for this Accept-Encoding value: br before gzip before
// deflate, whatever order or weights the client gave; a coding with q=0 is
// refused.
Encoding choose_encoding(std::string_view accept_encoding);

// True for the content types worth compressing (text/, application/,
// image/svg, image/x-icon, font/, multipart/; empty counts as text/plain).
bool compressible_type(std::string_view content_type);

// Smallest body that is compressed.
inline constexpr std::size_t kCompressMinBytes = 200;

// The compression stage after a successful chain: compresses the reply body in
// place and sets Content-Encoding (and Vary) when the reply qualifies. A split
// body (reply_prefix set) stays split: coded, its prefix's compressed form is
// reused and only the tail is coded here (Context::prefix_coding); the size
// limit counts prefix and tail. A body the library fails to compress leaves
// plain.
void compress_reply(Context& c);

// `data` compressed; nothing when the library fails (no memory), and the data
// goes as it is.
std::optional<std::string> brotli_compress(std::string_view data, int quality);
// gzip framing when `gzip` is true, else the zlib framing of "deflate".
std::optional<std::string> zlib_compress(std::string_view data, int level, bool gzip);

// True when the parameters after a coding's ';' give it a weight of exactly
// zero: "q=0", "Q = 0.000". Any other weight, or none, accepts the coding.
bool coding_refused(std::string_view params);

}  // namespace web
