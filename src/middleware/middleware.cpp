#include "middleware/middleware.hpp"

#include <chrono>

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "base/text.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/response.hpp"

namespace middleware {
namespace {

constexpr std::string_view kMissing = "Missing or malformed JWT";

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

web::Guard JWTProtected() {
  return [key = base::env("JWT_SECRET_KEY")](web::Context& c) {
    // "Bearer", any letter case, then one separating character, then the token.
    const std::string_view auth = c.header("Authorization");
    if (auth.size() <= 7 || !base::iequals(auth.substr(0, 6), "Bearer")) {
      jwtError(c, kMissing);
      return false;
    }
    auto check = helpers::VerifyAccessToken(auth.substr(7), key, now_seconds());
    if (!check.valid) {
      jwtError(c, check.error);
      return false;
    }
    c.jwt_claims = std::move(check.claims);
    c.has_jwt = true;
    return true;
  };
}

void jwtError(web::Context& c, std::string_view text) {
  // The body's status is 400 in both cases; only the HTTP status differs.
  helpers::reply_map(c, text == kMissing ? 400 : 401,
                     {{"message", helpers::quoted(text)}, {"status", helpers::number(400)}});
}

std::string CallerIdentity(const web::Context& c) {
  if (!c.has_jwt) base::abort_request("no checked token on this request");
  auto claim = helpers::ClaimText(c.jwt_claims, "name");
  if (!claim) base::abort_request("token claim \"name\" is missing or is not a text");
  return helpers::Decryption(*claim);
}

std::string CallerName(const web::Context& c) {
  return helpers::Parsing_Decry(CallerIdentity(c), "==").first;
}

}  // namespace middleware
