/*
 * Builds reply bodies from a shared prefix, compressed once per coding, and a tail that is only
 * framed, not compressed, so that the two read as one valid stream. coded_tail makes the prefix's
 * form on first use and encodes the tail; split_pieces then lines up framing, form and tail as
 * views, and relies on coded_tail having succeeded for that coding. The forms live in mutable
 * fields of a const Prefix, filled under its once flags, so concurrent requests can share it. The
 * JSON helpers cut a reply inside its last string, and the memos keep prefixes by name.
 */
#include "web/prefix.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "base/abort.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace web {
namespace {

// Longest run of bytes one uncompressed meta-block (2^16 with 4 nibbles) or
// one stored block (2^16 - 1) carries.
constexpr std::size_t kBrotliChunk = 1u << 16;
constexpr std::size_t kStoredChunk = 0xffff;

// On failure br stays empty and the function returns normally, so the once flag counts as used and
// the prefix is not tried again.
void brotli_prefix(const Prefix& p) {
  BrotliEncoderState* const enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (enc == nullptr) return;
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, 4);
  BrotliEncoderSetParameter(
      enc, BROTLI_PARAM_SIZE_HINT,
      static_cast<std::uint32_t>(std::min<std::size_t>(p.text.size(), 1u << 30)));
  // The extra 64 bytes also keep the buffer from being empty, which the doubling below needs in
  // order to grow it.
  std::string out(BrotliEncoderMaxCompressedSize(p.text.size()) + 64, '\0');
  std::size_t avail_in = p.text.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(p.text.data());
  std::size_t written = 0;
  bool ok = true;
  do {
    if (written == out.size()) out.resize(out.size() * 2);
    std::size_t avail_out = out.size() - written;
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
    // A flush, not a finish: it ends the output on a byte boundary and leaves the stream open, so
    // the tail's meta-blocks can follow. One call may not take all input or hand out all output,
    // hence the loop.
    ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FLUSH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr) == BROTLI_TRUE;
    written = out.size() - avail_out;
  } while (ok && (avail_in > 0 || BrotliEncoderHasMoreOutput(enc)));
  BrotliEncoderDestroyInstance(enc);
  if (!ok) return;
  out.resize(written);
  p.br = std::move(out);
}

void deflate_prefix(const Prefix& p) {
  // Negative window bits: the raw stream, framed per coding by the caller.
  p.deflate = base::deflate_flushed(p.text, 6, -15);
  // Both checksums cover the uncompressed text, since the gzip and zlib trailers describe the
  // decoded body. They start from the values for no data, 0 for CRC-32 and 1 for Adler-32.
  p.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(p.text.data()), p.text.size()));
  p.adler = static_cast<std::uint32_t>(
      adler32_z(1, reinterpret_cast<const Bytef*>(p.text.data()), p.text.size()));
}

// The tail as stored blocks after a byte-aligned deflate stream, the last one
// final (BFINAL=1, BTYPE=00, LEN, NLEN, bytes).
void append_stored(std::string& out, std::string_view tail) {
  // The body runs at least once, so an empty tail still gives the final block that ends the
  // stream: 01 00 00 ff ff. A tail of 70000 bytes becomes a block of 65535 with first byte 00,
  // then a final one of 4465 (0x1171) headed 01 71 11 8e ee.
  do {
    const std::size_t n = std::min(tail.size(), kStoredChunk);
    const bool last = n == tail.size();
    out += static_cast<char>(last ? 0x01 : 0x00);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(tail.substr(0, n));
    tail.remove_prefix(n);
    if (last) break;
  } while (true);
}

// Least significant byte first, the order of gzip's trailer: 0x01020304 goes out as 04 03 02 01.
void append_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Most significant byte first, the order of zlib's trailer.
void append_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

const Prefix& deflated(const Prefix& p) {
  // Requests arriving together wait here for the one that compresses; once it is done, the fields
  // are only read.
  std::call_once(p.deflate_once, [&] { deflate_prefix(p); });
  return p;
}

// Stored blocks cost 5 bytes each beside the data.
std::size_t stored_size(std::size_t n) { return n + 5 * (n / kStoredChunk + 1); }

}  // namespace

namespace {

const Prefix& brotlied(const Prefix& p) {
  std::call_once(p.br_once, [&] { brotli_prefix(p); });
  return p;
}

// Magic, deflate, no flags, no time, no extra flags, Unix: zlib's own header.
constexpr char kGzipHeader[] = {'\x1f', '\x8b', '\x08', 0, 0, 0, 0, 0, 0, '\x03'};
// 32 KiB window, deflate, the default level's flag: what level 6 writes.
constexpr char kZlibHeader[] = {'\x78', '\x9c'};

std::string brotli_tail(std::string_view tail) {
  std::string out;
  // Three header bytes for each meta-block and one byte for the empty last one.
  out.reserve(tail.size() + 3 * (tail.size() / kBrotliChunk + 1) + 1);
  // Uncompressed meta-blocks, bits from the least significant: ISLAST=0,
  // MNIBBLES=00 (4 nibbles), MLEN-1 in 16 bits, ISUNCOMPRESSED=1, then zero
  // bits up to the byte boundary and the bytes themselves.
  while (!tail.empty()) {
    const std::size_t n = std::min(tail.size(), kBrotliChunk);
    // Five bytes give 4 << 3 | 1 << 19 = 0x080020, sent as 20 00 08. A full chunk of 65536 still
    // fits, because the length is stored less one.
    const std::uint32_t bits = (static_cast<std::uint32_t>(n - 1) << 3) | (1u << 19);
    out += static_cast<char>(bits & 0xff);
    out += static_cast<char>((bits >> 8) & 0xff);
    out += static_cast<char>((bits >> 16) & 0xff);
    out.append(tail.substr(0, n));
    tail.remove_prefix(n);
  }
  // The last meta-block, empty: ISLAST=1, ISLASTEMPTY=1.
  out += static_cast<char>(0x03);
  return out;
}

std::string gzip_tail(const Prefix& p, std::string_view tail) {
  std::string out;
  out.reserve(stored_size(tail.size()) + 8);
  append_stored(out, tail);
  const auto tail_crc = crc32_z(0, reinterpret_cast<const Bytef*>(tail.data()), tail.size());
  // Combining needs just the two checksums and the tail's length, so the prefix's text is not read
  // again for each reply.
  append_le32(out, static_cast<std::uint32_t>(
                       crc32_combine(p.crc, tail_crc, static_cast<z_off_t>(tail.size()))));
  // The trailer holds the uncompressed length modulo 2^32, which the cast yields.
  append_le32(out, static_cast<std::uint32_t>(p.text.size() + tail.size()));
  return out;
}

std::string zlib_tail(const Prefix& p, std::string_view tail) {
  std::string out;
  out.reserve(stored_size(tail.size()) + 4);
  append_stored(out, tail);
  const auto tail_adler = adler32_z(1, reinterpret_cast<const Bytef*>(tail.data()), tail.size());
  append_be32(out, static_cast<std::uint32_t>(
                       adler32_combine(p.adler, tail_adler, static_cast<z_off_t>(tail.size()))));
  return out;
}

std::string joined(const BodyPieces& pieces) {
  std::string out;
  out.reserve(pieces[0].size() + pieces[1].size() + pieces[2].size());
  for (const auto piece : pieces) out += piece;
  return out;
}

}  // namespace

// Only the form the coding needs is made: gzip and deflate share one, and no coding makes none.
std::optional<std::string> coded_tail(const Prefix& p, Encoding coding, std::string_view tail) {
  switch (coding) {
    case Encoding::br:
      if (!brotlied(p).br) return std::nullopt;
      return brotli_tail(tail);
    case Encoding::gzip:
      if (!deflated(p).deflate) return std::nullopt;
      return gzip_tail(p, tail);
    case Encoding::deflate:
      if (!deflated(p).deflate) return std::nullopt;
      return zlib_tail(p, tail);
    case Encoding::none:
      break;
  }
  return std::string(tail);
}

BodyPieces split_pieces(const Prefix& p, Encoding coding, std::string_view rest) {
  switch (coding) {
    case Encoding::br:
      return {std::string_view{}, *p.br, rest};
    case Encoding::gzip:
      // The length is given explicitly because the header contains zero bytes, at which a view
      // built from the pointer alone would stop.
      return {std::string_view(kGzipHeader, sizeof kGzipHeader), *p.deflate, rest};
    case Encoding::deflate:
      return {std::string_view(kZlibHeader, sizeof kZlibHeader), *p.deflate, rest};
    case Encoding::none:
      break;
  }
  return {std::string_view{}, p.text, rest};
}

BodyPieces body_pieces(const Context& c) {
  // With a prefix, reply_body serves as the already coded tail for prefix_coding. The views point
  // into the context and its prefix, so they hold only while both stay unchanged.
  if (c.reply_prefix) return split_pieces(*c.reply_prefix, c.prefix_coding, c.reply_body);
  return {c.reply_body, std::string_view{}, std::string_view{}};
}

std::string sent_body(const Context& c) { return joined(body_pieces(c)); }

std::optional<std::string> coded_body(const Prefix& p, Encoding coding, std::string_view tail) {
  // This comes first because it makes the form that split_pieces dereferences; rest then has to
  // live until joined has copied the pieces.
  auto rest = coded_tail(p, coding, tail);
  if (!rest) return std::nullopt;
  return joined(split_pieces(p, coding, *rest));
}

void reply_json_split(Context& c, int status, std::shared_ptr<const Prefix> prefix,
                      std::string tail) {
  c.status = status;
  c.content_type = "application/json";
  c.reply_prefix = std::move(prefix);
  // The tail is stored uncoded, and prefix_coding is left as it was.
  c.reply_body = std::move(tail);
}

std::shared_ptr<const Prefix> open_last_string(std::string whole) {
  if (!whole.ends_with("\"\"}")) base::abort_request("reply does not end in an empty string");
  // Drops the closing quote and brace: {"n":1,"t":""} becomes {"n":1,"t":" and the tail continues
  // inside the string.
  whole.resize(whole.size() - 2);
  auto p = std::make_shared<Prefix>();
  p->text = std::move(whole);
  return p;
}

std::string close_last_string(std::string_view value) {
  std::string out;
  // The value is written as a complete JSON string first, so its escaping is done there; 5ms ends
  // up as 5ms"} after the two steps below.
  base::json::append_string(out, value);
  out.erase(0, 1);  // the opening quote ends the prefix
  out += '}';
  return out;
}

PrefixMemo& PrefixMemos::named(std::string_view name) {
  // Held over both lookup and insertion, so two requests asking for a new name at once get the
  // same memo.
  std::lock_guard lock(m);
  auto it = by_name.find(name);
  if (it == by_name.end()) {
    it = by_name.emplace(std::string(name), std::make_unique<PrefixMemo>()).first;
  }
  // The reference is used after the lock is released. It stays valid while other names are added,
  // since each memo has its own heap allocation; its contents are guarded by its own mutex.
  return *it->second;
}

PrefixMemo& prefix_memo(const Context& c, std::string_view name) {
  if (c.prefix_memos == nullptr)
    base::abort_request("web: a prefix memo for a request that carries none");
  return c.prefix_memos->named(name);
}

}  // namespace web
