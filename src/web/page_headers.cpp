/*
 * Puts the protective headers on replies and builds the Content-Security-Policy of a page that
 * carries its own scripts and styles. A console page gets the fixed policy on top of the static
 * headers. For a self-contained page, the text is searched for inline blocks, and each block's
 * SHA-256 goes into the directive for its kind.
 */
#include "web/page_headers.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace web {
namespace {

constexpr std::string_view kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// 'sha256-<base64>' of `text`.
std::string source_hash(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // Base64 turns the 32 digest bytes into 44 characters; the extra byte holds the NUL that
  // EVP_EncodeBlock writes and leaves out of its count.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64.data()), n) + "'";
}

// The hashes of every block between `open` and `close` in `page`.
std::string block_hashes(std::string_view page, std::string_view open, std::string_view close) {
  std::string out;
  // Tags match literally, so an opening tag with attributes is not found. The hash covers the
  // exact bytes between the tags, whitespace included, as a browser computes it.
  for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at)) {
    const std::size_t from = at + open.size();
    const std::size_t end = page.find(close, from);
    if (end == std::string_view::npos) break;
    // The leading space parts the hash from the directive name or the hash before it. With no
    // blocks the directive stays without sources, which allows nothing.
    out += ' ' + source_hash(page.substr(from, end - from));
    at = end + close.size();
  }
  return out;
}

}  // namespace

void add_static_headers(Context& c) {
  c.set_reply_header("X-Content-Type-Options", "nosniff");
  c.set_reply_header("Referrer-Policy", "no-referrer");
}

void add_console_page_headers(Context& c) {
  add_static_headers(c);
  c.set_reply_header("Content-Security-Policy", std::string(kConsolePolicy));
}

std::string inline_page_policy(std::string_view page) {
  return "default-src 'none'; script-src" + block_hashes(page, "<script>", "</script>") +
         "; style-src" + block_hashes(page, "<style>", "</style>") +
         "; connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace web
