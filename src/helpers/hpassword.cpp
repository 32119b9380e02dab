/*
 * Makes digests and fingerprints of passwords, and enciphers identity texts by substitution.
 * Encryption draws a row number and swaps each character for the one at the same alphabet position
 * in that row. Decryption takes such a text joined to its row number by '|' and goes back through
 * the row's position table; Parsing_Decry then splits a plain identity in two. Input that does not
 * fit aborts the request, so no partial result comes back.
 */
#include "helpers/hpassword.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>

#include "base/abort.hpp"
#include "configs/keymap.hpp"
#include "helpers/custom.hpp"
#include "helpers/jwt_signing.hpp"

namespace helpers {
namespace {

// The process-wide generator of key numbers, reseeded at every call.
struct KeyDraw {
  // Held over both seeding and drawing, so that no other thread can reseed the engine between the
  // two.
  std::mutex mutex;
  std::mt19937_64 engine;
};

KeyDraw& key_draw() {
  static KeyDraw draw;
  return draw;
}

}  // namespace

std::string HashPasswordMD5(std::string_view password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(password.data(), password.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    base::abort_request("md5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half goes first: byte 0x0A gives "0a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string PasswordFingerprint(std::string_view key, std::string_view account,
                                std::string_view digest) {
  std::array<unsigned char, 32> mac{};
  // The fixed first line sets this input apart from other texts signed with the same key. The
  // newline after the account keeps "ab" with "c" and "a" with "bc" from giving the same input.
  std::string input = "password fingerprint\n";
  input.append(account).append("\n").append(digest);
  if (!HmacSha256(key, input, mac)) base::abort_request("HMAC-SHA256 failed");
  // 6 bytes are 48 bits, exactly 8 characters of 6 bits each, so nothing is left over to pad.
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), 6));
}

bool SameText(std::string_view a, std::string_view b) {
  // The sizes must be compared first: CRYPTO_memcmp reads a.size() bytes from both texts.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Enciphered Encryption(const configs::Keymap& table, std::string_view plain) {
  int key = 0;
  {
    auto& draw = key_draw();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::uniform_int_distribution<int> pick(0, 148);
    std::lock_guard lock(draw.mutex);
    draw.engine.seed(static_cast<std::uint64_t>(ns));
    key = pick(draw.engine);
  }
  const std::string& row = table.keys[static_cast<std::size_t>(key)];
  Enciphered out;
  out.key = key;
  out.text.reserve(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const int p = table.alphabet_pos[static_cast<unsigned char>(plain[i])];
    // A negative position marks a byte without a place in the alphabet. It has to stop here, as
    // the cast below would turn it into a huge index.
    if (p < 0) {
      base::abort_request("cipher: character at index " + std::to_string(i) +
                          " is outside the alphabet: index out of range");
    }
    out.text.push_back(row[static_cast<std::size_t>(p)]);
  }
  return out;
}

std::string Decryption(const configs::Keymap& table, std::string_view claim) {
  const std::size_t bar = claim.find('|');
  if (bar == std::string_view::npos) {
    base::abort_request("cipher: claim text has no key number");
  }
  const std::string_view cipher = claim.substr(0, bar);
  std::string_view number = claim.substr(bar + 1);
  number = number.substr(0, number.find('|'));  // pieces after the second are ignored
  const std::int64_t key = WholeNumberOrZero(number);
  // Texts such as "-1" or "999" are valid numbers, so the range is checked before the key is used
  // as an index.
  if (key < 0 || key >= static_cast<std::int64_t>(configs::kKeyCount)) {
    base::abort_request("cipher: key number " + std::to_string(key) + " is out of range [0, 149]");
  }
  const auto& pos = table.key_pos[static_cast<std::size_t>(key)];
  std::string out;
  out.reserve(cipher.size());
  for (std::size_t i = 0; i < cipher.size(); ++i) {
    const int p = pos[static_cast<unsigned char>(cipher[i])];
    if (p < 0) {
      base::abort_request("cipher: character at index " + std::to_string(i) +
                          " is not held by key " + std::to_string(key));
    }
    out.push_back(table.alphabet[static_cast<std::size_t>(p)]);
  }
  return out;
}

std::pair<std::string, std::int64_t> Parsing_Decry(std::string_view identity,
                                                   std::string_view sep) {
  // An empty separator would be found at position 0, so it is treated as missing.
  const std::size_t at = sep.empty() ? std::string_view::npos : identity.find(sep);
  if (at == std::string_view::npos) {
    base::abort_request("identity text has no separator");
  }
  // With "==" as separator, "ann==7==x" is cut at 3, the rest "7==x" shortens to "7", and the
  // result is {"ann", 7}.
  std::string_view rest = identity.substr(at + sep.size());
  rest = rest.substr(0, rest.find(sep));  // pieces after the second are ignored
  return {std::string(identity.substr(0, at)), WholeNumberOrZero(rest)};
}

}  // namespace helpers
