// The token guard of every route but the login, and its error reply.
#pragma once

#include <string>
#include <string_view>

#include "web/app.hpp"

namespace middleware {

// One guard, built with JWT_SECRET_KEY as it stands now (once per route at
// start-up). On success it keeps the checked token's claims in the context.
web::Guard JWTProtected();

// Writes the guard's failure reply for `text`.
void jwtError(web::Context& c, std::string_view text);

// The caller's user name from the checked token's `name` claim: deciphered and
// split at "==". Aborts (500) when it cannot be read.
std::string CallerName(const web::Context& c);
// The deciphered identity text of the checked token's `name` claim.
std::string CallerIdentity(const web::Context& c);

}  // namespace middleware
