/*
 * Turns bytes into unpadded base64url text and back, and computes HMAC-SHA256 through OpenSSL's
 * EVP_MAC interface. Encoder and decoder share one alphabet, so the decoding table cannot drift
 * from what is encoded. The MAC algorithm is fetched once for the process, while each thread keeps
 * its own context and last key, so signing needs no lock.
 */
#include "helpers/jwt_signing.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdint>

namespace helpers {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct MacAlgorithm {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  MacAlgorithm() = default;
  MacAlgorithm(const MacAlgorithm&) = delete;
  MacAlgorithm& operator=(const MacAlgorithm&) = delete;
  ~MacAlgorithm() { EVP_MAC_free(mac); }
};

// One keyed context per thread: re-keying costs a little, so the key it was
// last set up with is remembered and reused.
struct MacContext {
  EVP_MAC_CTX* ctx = nullptr;
  std::string key;
  bool keyed = false;
  MacContext() = default;
  MacContext(const MacContext&) = delete;
  MacContext& operator=(const MacContext&) = delete;
  ~MacContext() { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up, the exact unpadded length: 1 byte gives 2 characters, 2 give 3, 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  const std::size_t left = bytes.size() - i;
  // Leftover bytes are placed at the top of the 24-bit group and the missing low bits stay zero:
  // the single byte 0xFF becomes 63 and 48, "_w".
  if (left == 1) {
    const unsigned v = at(i) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
  } else if (left == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text, std::string* error) {
  // Built at compile time by inverting the alphabet; -1 marks every other byte, '=' included.
  static constexpr auto kValue = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int k = 0; k < 64; ++k)
      t[static_cast<unsigned char>(kB64[k])] = static_cast<std::int8_t>(k);
    return t;
  }();
  const auto fail = [&](std::size_t at) -> std::optional<std::string> {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(at);
    return std::nullopt;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = kValue[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(i);
    // Bits already written out shift off the top harmlessly, since acc is unsigned and at most 12
    // pending bits matter.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // One character alone carries 6 bits: never a whole byte.
  if (text.size() % 4 == 1) return fail(text.size() - 1);
  return out;
}

bool HmacSha256(std::string_view key, std::string_view data, std::array<unsigned char, 32>& out) {
  // A failed fetch is not retried: the pointer stays null and every later call returns false.
  static MacAlgorithm algorithm;
  thread_local MacContext mc;
  if (algorithm.mac == nullptr) return false;
  if (mc.ctx == nullptr) {
    mc.ctx = EVP_MAC_CTX_new(algorithm.mac);
    if (mc.ctx == nullptr) return false;
  }
  int ok = 0;
  if (mc.keyed && mc.key == key) {
    ok = EVP_MAC_init(mc.ctx, nullptr, 0, nullptr);  // same key: restart only
  } else {
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    static const unsigned char kNoKey = 0;
    // A null key pointer would tell EVP_MAC_init to keep the earlier key, so an empty key passes a
    // real address with length 0.
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    // Cleared first, so a failed init cannot leave the old key's text vouching for a context in an
    // unknown state.
    mc.keyed = false;
    ok = EVP_MAC_init(mc.ctx, k, key.size(), params);
    if (ok == 1) {
      mc.key.assign(key);
      mc.keyed = true;
    }
  }
  if (ok != 1) return false;
  std::size_t len = 0;
  if (EVP_MAC_update(mc.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(mc.ctx, out.data(), &len, out.size()) != 1 || len != out.size()) {
    // Makes the next call set the key up again in full, even if it is the same key.
    mc.keyed = false;
    return false;
  }
  return true;
}

}  // namespace helpers
