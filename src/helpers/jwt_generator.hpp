// Access tokens: compact JSON Web Tokens signed with HMAC-SHA256, their issue
// and their check.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/settings.hpp"
#include "helpers/jwt_signing.hpp"

namespace helpers {

// How tokens are signed and how long they last, read once at start.
struct TokenSettings {
  std::string key;                  // JWT_SECRET_KEY
  std::int64_t expire_minutes = 0;  // JWT_SECRET_KEY_EXPIRE_MINUTES_COUNT (not a number: 0)
};
// Reads them from the environment; the fault's text when the key is empty
// (an empty signing key would let anyone forge a valid token). A lifetime
// below 1 minute (a text that is no whole number counts as 0) gives tokens
// expired when issued: refused, or kept with a line in `warnings`, as `odd`
// says.
std::string ReadTokenSettings(TokenSettings& out, base::OddValues odd, base::Warnings& warnings);

// A token whose `name` claim is `name` and whose `exp` lies
// `settings.expire_minutes` from now, signed with `settings.key`. A non-empty
// `fingerprint` is carried as the `fp` claim. Aborts (500) when signing fails
// or the key is empty.
std::string GenerateNewAccessToken(const TokenSettings& settings, std::string_view name,
                                   std::string_view fingerprint = {});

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

// A token's time claims as read: each absent, not a number, or its value.
struct TimeClaim {
  bool present = false;
  bool number = false;
  double value = 0;
};
struct TimeClaims {
  TimeClaim exp, iat, nbf;
  // Why a token with these claims is refused at `now`; nullptr when it is not.
  const char* fault(std::int64_t now) const;
};

// VerifyAccessToken with the tokens that passed it lately kept: a client
// sends the same token with every request, and its decoding and signature
// need checking once. A token is kept only after it passed every check, with
// the key it passed under; its time claims are checked again at each use.
// One per thread (not shared): a fixed number of slots, each kept token
// replacing the one before in its slot.
class CheckedTokens {
 public:
  TokenCheck Check(std::string_view token, std::string_view key, std::int64_t now);

 private:
  struct Slot {
    std::string token;  // empty: nothing kept
    TimeClaims times;
    std::string claims;
  };
  std::string key_;  // the key every kept token passed under
  std::array<Slot, 64> slots_;
};

// The text value of `key` in a claims JSON object (the last one when the key
// repeats); nullopt when absent, not text, or the JSON cannot be read.
std::optional<std::string> ClaimText(std::string_view claims, std::string_view key);
// ClaimText of two keys, read in one pass.
std::pair<std::optional<std::string>, std::optional<std::string>> ClaimTexts(
    std::string_view claims, std::string_view first, std::string_view second);

}  // namespace helpers
