// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256, their issue
// and their check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace helpers {

// A token whose `name` claim is `name` and whose `exp` lies
// JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT minutes from now, signed with
// JWT_SECRET_KEY; both are read at every call. Aborts (500) when signing fails.
std::string GenerateNewAccessToken(std::string_view name);

// Outcome of checking a compact token.
struct TokenCheck {
  bool valid = false;
  std::string error;   // why it was refused
  std::string claims;  // the decoded claims JSON text, when valid
};

// Checks `token` as the guard does, at the moment `now` (seconds since the
// epoch): segments, base64url, JSON, signing method, exp/iat/nbf, signature
// under `key`. An empty key matches no signature.
TokenCheck VerifyAccessToken(std::string_view token, std::string_view key, std::int64_t now);

// The text value of `key` in a claims JSON object (the last one when the key
// repeats); nullopt when absent, not text, or the JSON cannot be read.
std::optional<std::string> ClaimText(std::string_view claims, std::string_view key);

// Building blocks, exposed for tests and tools.
std::string Base64UrlEncode(std::string_view bytes);
// nullopt on a byte outside the base64url alphabet, padding, or an
// impossible length; `error` then says where.
std::optional<std::string> Base64UrlDecode(std::string_view text, std::string* error = nullptr);
// HMAC-SHA256 with a context kept per thread. False when the library fails.
bool HmacSha256(std::string_view key, std::string_view data, std::array<unsigned char, 32>& out);

}  // namespace helpers
