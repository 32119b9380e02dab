#include "middleware/middleware.hpp"

#include <array>
#include <chrono>
#include <functional>

#include "base/abort.hpp"
#include "base/text.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/response.hpp"
#include "middleware/caller-state.hpp"

namespace middleware {
namespace {

constexpr std::string_view kMissing = "Missing or malformed JWT";
constexpr std::string_view kEnded = "Session ended: sign in again";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the guard under enforce reads of a checked token: the fingerprint of
// its account's password and the caller's name. A token's claims never
// change, so each thread keeps what it read of them by their text, and a
// name is deciphered once per token rather than once per request. A fixed
// number of slots, each kept token replacing the one before in its slot.
struct ClaimedCaller {
  std::string claims;  // empty: nothing kept
  const configs::Keymap* keymap = nullptr;
  std::string fingerprint;
  std::string caller;
};

// The kept reading of `claims` deciphered with `keymap`, read now when not
// kept; null when the claims hold no fingerprint (a token issued under
// open). Aborts when they hold no name. Valid until this thread's next call.
const ClaimedCaller* claimed_caller(const std::string& claims, const configs::Keymap& keymap) {
  thread_local std::array<ClaimedCaller, 64> kept;
  ClaimedCaller& slot = kept[std::hash<std::string_view>{}(claims) % kept.size()];
  if (slot.keymap == &keymap && !slot.claims.empty() && slot.claims == claims) return &slot;
  auto [fingerprint, name] = helpers::ClaimTexts(claims, kFingerprintClaim, "name");
  if (!fingerprint) return nullptr;
  if (!name) base::abort_request("token claim \"name\" is missing or is not a text");
  slot.claims.clear();  // nothing kept should a step below throw
  slot.caller = helpers::Parsing_Decry(helpers::Decryption(keymap, *name), "==").first;
  slot.fingerprint = std::move(*fingerprint);
  slot.keymap = &keymap;
  slot.claims = claims;
  return &slot;
}

}  // namespace

web::Guard JWTProtected(const helpers::TokenSettings& token) {
  return [&key = token.key](web::Context& c) {
    // "Bearer", any letter case, then one separating character, then the token.
    const std::string_view auth = c.header("Authorization");
    if (auth.size() <= 7 || !base::iequals(auth.substr(0, 6), "Bearer")) {
      jwtError(c, kMissing);
      return false;
    }
    // Each thread keeps the tokens it checked: the I/O threads run the guard.
    thread_local helpers::CheckedTokens checked;
    auto check = checked.Check(auth.substr(7), key, now_seconds());
    if (!check.valid) {
      jwtError(c, check.error);
      return false;
    }
    c.jwt_claims = std::move(check.claims);
    c.has_jwt = true;
    return true;
  };
}

web::Guard Protected(const Access& access, const helpers::TokenSettings& token,
                     const configs::Keymap& keymap, entities::Rights need) {
  if (!access.enforced()) return JWTProtected(token);
  return [checked = JWTProtected(token), &access, &keymap, need](web::Context& c) {
    if (!checked(c)) return false;
    // A token issued under open has no fingerprint: it ends as a changed
    // password does.
    const ClaimedCaller* claimed = claimed_caller(c.jwt_claims, keymap);
    if (claimed == nullptr) {
      sessionEnded(c);
      return false;
    }
    const auto facts = access.Facts(c);
    if (!facts) {
      helpers::ReplyFault(c, facts.fault());
      return false;
    }
    // `claimed` stays valid: nothing since has read another token's claims.
    const auto* account = *facts ? (*facts)->find(claimed->caller) : nullptr;
    if (account == nullptr || !helpers::SameText(account->fingerprint, claimed->fingerprint)) {
      sessionEnded(c);
      return false;
    }
    if (!account->rights.covers(need)) {
      forbidden(c);
      return false;
    }
    CallerStateOf(c).checked_rights = account->rights;
    return true;
  };
}

void sessionEnded(web::Context& c) { jwtError(c, kEnded); }

void forbidden(web::Context& c) {
  helpers::reply_map(c, 403,
                     {{"message", helpers::quoted("Forbidden")},
                      {"record", "null"},
                      {"status", helpers::number(403)}});
}

void jwtError(web::Context& c, std::string_view text) {
  // The body's status is 400 in both cases; only the HTTP status differs.
  helpers::reply_map(c, text == kMissing ? 400 : 401,
                     {{"message", helpers::quoted(text)}, {"status", helpers::number(400)}});
}

std::string CallerIdentity(const web::Context& c, const configs::Keymap& keymap) {
  if (!c.has_jwt) base::abort_request("no checked token on this request");
  auto claim = helpers::ClaimText(c.jwt_claims, "name");
  if (!claim) base::abort_request("token claim \"name\" is missing or is not a text");
  return helpers::Decryption(keymap, *claim);
}

std::string CallerName(const web::Context& c, const configs::Keymap& keymap) {
  return helpers::Parsing_Decry(CallerIdentity(c, keymap), "==").first;
}

}  // namespace middleware
