#include "web/compress.hpp"

#include <brotli/encode.h>

#include <cstdlib>

#include "base/text.hpp"
#include "web/prefix.hpp"

namespace web {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::iequals(s.substr(0, prefix.size()), prefix);
}

// True when the comma-separated `list` holds `token`, letter case ignored.
bool lists_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (base::iequals(base::trim(list.substr(0, comma)), token)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

}  // namespace

Encoding choose_encoding(std::string_view accept_encoding) {
  bool br = false, gzip = false, deflate = false;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    const auto item = accept_encoding.substr(0, comma);
    accept_encoding =
        comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semi = item.find(';');
    const auto name = base::trim(item.substr(0, semi));
    if (semi != std::string_view::npos && coding_refused(item.substr(semi + 1))) continue;
    if (base::iequals(name, "br")) br = true;
    if (base::iequals(name, "gzip")) gzip = true;
    if (base::iequals(name, "deflate")) deflate = true;
  }
  if (br) return Encoding::br;
  if (gzip) return Encoding::gzip;
  if (deflate) return Encoding::deflate;
  return Encoding::none;
}

bool compressible_type(std::string_view content_type) {
  if (content_type.empty()) return true;  // the default text/plain
  for (const std::string_view prefix :
       {"text/", "application/", "image/svg", "image/x-icon", "font/", "multipart/"}) {
    if (starts_with_nocase(content_type, prefix)) return true;
  }
  return false;
}

namespace {

// Whether this reply is compressed at all: large enough, not already coded,
// not a byte range (which counts the file's own bytes), of a text-like type.
bool qualifies(const Context& c, std::size_t body_size) {
  if (body_size < kCompressMinBytes) return false;
  if (!c.reply_header("Content-Encoding").empty()) return false;
  if (!c.reply_header("Content-Range").empty()) return false;
  return compressible_type(c.content_type);
}

// The body in `enc`: of a split body (prefix + reply_body) what follows the
// prefix's coded form, else the whole body; nothing for no coding or when the
// library failed.
std::optional<std::string> coded_body(const Context& c, Encoding enc) {
  if (enc == Encoding::none) return std::nullopt;
  if (c.reply_prefix) return coded_tail(*c.reply_prefix, enc, c.reply_body);
  switch (enc) {
    case Encoding::br:
      return brotli_compress(c.reply_body, 4);
    case Encoding::gzip:
      return zlib_compress(c.reply_body, 6, true);
    case Encoding::deflate:
      return zlib_compress(c.reply_body, 6, false);
    case Encoding::none:
      break;
  }
  return std::nullopt;
}

}  // namespace

void compress_reply(Context& c) {
  const std::size_t size = c.reply_body.size() + (c.reply_prefix ? c.reply_prefix->text.size() : 0);
  const Encoding enc =
      qualifies(c, size) ? choose_encoding(c.header("Accept-Encoding")) : Encoding::none;
  auto coded = coded_body(c, enc);
  if (!coded) return;  // a split body goes plain, still split
  c.reply_body = std::move(*coded);
  if (c.reply_prefix) c.prefix_coding = enc;
  switch (enc) {
    case Encoding::br:
      c.set_reply_header("Content-Encoding", "br");
      break;
    case Encoding::gzip:
      c.set_reply_header("Content-Encoding", "gzip");
      break;
    case Encoding::deflate:
      c.set_reply_header("Content-Encoding", "deflate");
      break;
    case Encoding::none:
      break;
  }
  // Caches must not hand this body to a client that asked for another coding.
  const std::string_view vary = c.reply_header("Vary");
  if (vary.empty()) {
    c.set_reply_header("Vary", "Accept-Encoding");
  } else if (!lists_token(vary, "Accept-Encoding")) {
    c.set_reply_header("Vary", std::string(vary) + ", Accept-Encoding");
  }
}

std::optional<std::string> brotli_compress(std::string_view data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::optional<std::string> zlib_compress(std::string_view data, int level, bool gzip) {
  // 15-bit window; +16 asks zlib for the gzip header and trailer.
  return base::deflate_all(data, level, gzip ? 15 + 16 : 15);
}

bool coding_refused(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    auto param = base::trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q')) continue;
    param = base::trim(param.substr(1));
    if (param.empty() || param[0] != '=') continue;
    param = base::trim(param.substr(1));
    if (param.empty() || param[0] != '0') return false;
    for (const char ch : param.substr(1)) {
      if (ch != '.' && ch != '0') return false;
    }
    return true;
  }
  return false;
}

}  // namespace web
