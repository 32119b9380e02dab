// The token guard of every route but the login, and its error reply.
#pragma once

#include <string>
#include <string_view>

#include "configs/keymap.hpp"
#include "entities/access-rules.hpp"
#include "helpers/jwt_generator.hpp"
#include "middleware/access.hpp"
#include "web/app.hpp"

namespace middleware {

// One guard checking tokens signed with `token.key`. On success it keeps the
// checked token's claims in the context. `token` must outlive it.
web::Guard JWTProtected(const helpers::TokenSettings& token);

// The guard of a route that needs the rule keys `need`. Under open it is
// JWTProtected() and nothing more. Under enforce the token must also name an
// active account whose password has not changed since it was issued (else
// 401, the session has ended), and the account's group must allow `need`
// (else 403, nothing done); it then leaves the caller's rights in the request's caller state. It
// reads the facts from the request (left by a local answer) or else from the stores: under enforce
// its route runs `Blocking`. `access`, `token` and `keymap` (which deciphers the caller's name)
// must outlive the guard.
web::Guard Protected(const Access& access, const helpers::TokenSettings& token,
                     const configs::Keymap& keymap, entities::Rights need);

// The claim of a token that carries the fingerprint of its account's
// password (helpers::PasswordFingerprint) under enforce.
inline constexpr std::string_view kFingerprintClaim = "fp";

// The 401 of a token whose session has ended, and the 403 of a caller whose
// group does not allow the route.
void sessionEnded(web::Context& c);
void forbidden(web::Context& c);

// Writes the guard's failure reply for `text`.
void jwtError(web::Context& c, std::string_view text);

// The caller's user name from the checked token's `name` claim: deciphered
// with `keymap` and split at "==". Aborts (500) when it cannot be read.
std::string CallerName(const web::Context& c, const configs::Keymap& keymap);
// The deciphered identity text of the checked token's `name` claim.
std::string CallerIdentity(const web::Context& c, const configs::Keymap& keymap);

}  // namespace middleware
