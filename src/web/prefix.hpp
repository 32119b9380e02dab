// Split reply bodies: an unchanging prefix shared by many requests, compressed
// once per coding, and each request's own short tail. A JSON reply whose last
// value is a string that changes every time (an elapsed time) is split just
// inside that string's opening quote.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "web/context.hpp"

namespace web {

// The shared part of a split body and its compressed forms, each made on
// first use. Brotli: the prefix at quality 4 ended by a flush (byte-aligned,
// stream still open). Deflate: the raw deflate stream of the prefix at level 6
// ended by a full flush (byte-aligned, nothing after it refers back into it),
// shared by the gzip and zlib framings, with the prefix's checksums. A form
// the library failed to make stays empty (nullopt).
struct Prefix {
  std::string text;

  mutable std::once_flag br_once;
  mutable std::optional<std::string> br;
  mutable std::once_flag deflate_once;
  mutable std::optional<std::string> deflate;
  mutable std::uint32_t crc = 0;    // CRC-32 of text
  mutable std::uint32_t adler = 1;  // Adler-32 of text
};

// What follows the prefix's form in `coding` to make the whole body of
// prefix text + tail: brotli, the tail as uncompressed meta-blocks and an
// empty last one; gzip and zlib, the tail as stored blocks, the last one
// final, and the trailer combined from the prefix's checksum; no coding, the
// tail itself. The prefix's coded form is made here on first use; nothing
// when it could not be made.
std::optional<std::string> coded_tail(const Prefix& prefix, Encoding coding, std::string_view tail);

// A body as it goes out: pieces written one after the other.
using BodyPieces = std::array<std::string_view, 3>;

// A split body's pieces: the coding's framing (gzip's 10-byte header, zlib's
// 2 bytes; none for brotli or no coding), the prefix's form in that coding
// (its text for none), then `rest`, what coded_tail made. Views into the
// shared prefix and `rest`: nothing is copied. For a coding whose form
// coded_tail made.
BodyPieces split_pieces(const Prefix& prefix, Encoding coding, std::string_view rest);

// The body of the reply in `c` as it goes out: a split body's pieces
// (Context::prefix_coding), else reply_body alone.
BodyPieces body_pieces(const Context& c);
// Those pieces joined: the bytes a client gets.
std::string sent_body(const Context& c);

// The complete body of prefix text + tail in `coding`, as a client gets it
// (the pieces above joined; for no coding, the text then the tail). Nothing
// when the prefix's coded form could not be made.
std::optional<std::string> coded_body(const Prefix& prefix, Encoding coding, std::string_view tail);

// Sets status, "application/json" and a split body: `prefix` then `tail`.
void reply_json_split(Context& c, int status, std::shared_ptr<const Prefix> prefix,
                      std::string tail);

// The prefix of a JSON object reply whose last value is the empty string:
// `whole` without its final `"}`, so that it ends inside that string.
// Throws the abort type when `whole` does not end in `""}`.
std::shared_ptr<const Prefix> open_last_string(std::string whole);
// The tail that closes such a prefix with `value` as the last string.
std::string close_last_string(std::string_view value);

// A prefix kept with the source text it was built from, reused while the
// source read from the store stays byte for byte the same.
struct PrefixMemo {
  struct Entry {
    std::shared_ptr<const std::string> source;
    std::uint64_t version = 0;
    std::shared_ptr<const Prefix> prefix;
  };
  std::mutex m;
  std::shared_ptr<const Entry> entry;
};

// Every memo by name. Part of the web runtime (web/runtime.hpp); each request
// run through web::handle carries them (Context::prefix_memos).
struct PrefixMemos {
  // The memo named `name`, made on first use and kept while these live.
  PrefixMemo& named(std::string_view name);

  std::mutex m;
  std::map<std::string, std::unique_ptr<PrefixMemo>, std::less<>> by_name;
};

// The memo named `name` among those the request carries. Throws the abort
// type for a request that carries none (not run through
// web::handle).
PrefixMemo& prefix_memo(const Context& c, std::string_view name);

// The memo's prefix when it was built from the same text as `source`;
// otherwise `build()` (a std::shared_ptr<const Prefix>) is called and its
// result kept for `source`. A nonzero `version` names the text (equal
// versions, equal texts: the comparison is skipped); 0 when unknown.
template <typename Build>
std::shared_ptr<const Prefix> reuse_or_build(PrefixMemo& memo,
                                             std::shared_ptr<const std::string> source,
                                             std::uint64_t version, Build&& build) {
  std::shared_ptr<const PrefixMemo::Entry> kept;
  {
    std::lock_guard lock(memo.m);
    kept = memo.entry;
  }
  if (kept) {
    if (version != 0 && version == kept->version) return kept->prefix;
    if (source == kept->source || *source == *kept->source) {
      if (version == 0 || source == kept->source) return kept->prefix;
      // Equal text under a new name: keep the name so the next read skips
      // the comparison.
      auto renamed = std::make_shared<const PrefixMemo::Entry>(
          PrefixMemo::Entry{source, version, kept->prefix});
      std::lock_guard lock(memo.m);
      if (memo.entry == kept) memo.entry = std::move(renamed);
      return kept->prefix;
    }
  }
  auto fresh = std::make_shared<const PrefixMemo::Entry>(
      PrefixMemo::Entry{std::move(source), version, std::forward<Build>(build)()});
  auto prefix = fresh->prefix;
  {
    std::lock_guard lock(memo.m);
    memo.entry = std::move(fresh);
  }
  return prefix;
}

}  // namespace web
