#include "controllers/login-controller.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include "controllers/login-limit.hpp"
#include "entities/access-rules.hpp"
#include "entities/admin-entities.hpp"
#include "entities/login-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/response.hpp"
#include "models/login-model.hpp"
#include "web/body.hpp"

namespace controllers {
namespace {

// What a sign-in uses.
struct Parts {
  db::Pool& database;
  models::LoginQueues& logins;
  const helpers::PasswordHasher& passwords;
  const configs::Keymap& keymap;
  const helpers::TokenSettings& token;
  const middleware::Access& access;
  models::Tallies& tallies;
};

void reply_wrong_password(web::Context& c) {
  helpers::reply_map(c, 401,
                     {{"message", helpers::quoted("Username or Password Not Found")},
                      {"status", helpers::number(400)}});
}

void reply_too_many(web::Context& c, std::chrono::seconds wait) {
  helpers::reply_map(c, 429,
                     {{"message", helpers::quoted("Too Many Attempts")},
                      {"record", "null"},
                      {"status", helpers::number(429)}});
  c.set_reply_header("Retry-After", std::to_string(wait.count()));
}

// The token of a signed-in account: its identity (the name and a number
// field, always 0) enciphered in the name claim and, under enforce, its
// password's fingerprint.
std::string token_for(const Parts& d, const std::string& username, std::string_view fingerprint) {
  const auto cipher = helpers::Encryption(d.keymap, username + "==0");
  return helpers::GenerateNewAccessToken(d.token, cipher.text + "|" + std::to_string(cipher.key),
                                         fingerprint);
}

void reply_token(web::Context& c, const std::string& token) {
  helpers::reply_map(c, 200, {{"status", helpers::number(200)}, {"token", helpers::quoted(token)}});
}

void check_login(web::Context& c, const Parts& d) {
  entities::Login req;
  auto fields = entities::fields(req);
  if (!helpers::bind(c, fields)) return;

  const auto result = models::Login_Model(d.database, d.logins, d.passwords, req.Username,
                                          req.Password, req.Ipaddress, req.Timezone);
  if (!result) return helpers::ReplyFault(c, result.fault());
  if (result->error) {
    helpers::reply_failure(c, *result->error);
    return;
  }
  if (!result->accepted) {
    models::count(d.tallies.logins_wrong);
    reply_wrong_password(c);
    return;
  }
  models::count(d.tallies.logins_success);
  reply_token(c, token_for(d, req.Username, {}));
}

// Under enforce: counted attempts, one answer for every refusal, and a
// token that ends with its account's active state or password.
void check_login_limited(web::Context& c, const Parts& d, const LoginLimit& limit) {
  const middleware::Access& access = d.access;
  entities::Login req;
  auto fields = entities::fields(req);
  if (!helpers::bind(c, fields)) return;

  // The attempt's place in the counts is taken before its password is
  // checked; an answer other than a right or wrong password (an outage)
  // gives it back as the reservation is dropped.
  auto reserved = limit.Reserve(limit.For(req.Username, access.ClientAddress(c)));
  if (const auto* wait = std::get_if<std::chrono::seconds>(&reserved)) {
    models::count(d.tallies.logins_throttled);
    reply_too_many(c, *wait);
    return;
  }
  auto& reservation = std::get<LoginLimit::Reservation>(reserved);
  // A name no token could carry names no account that can sign in; the
  // database would still match it to one (letter case and accents do not
  // count there), so it must never reach the password check.
  const bool nameable = entities::UsernameFault(req.Username, d.keymap).empty();
  // The cached facts hold the fingerprint of a digest the check replaced.
  const auto result =
      nameable ? models::Login_Model(d.database, d.logins, d.passwords, req.Username, req.Password,
                                     req.Ipaddress, req.Timezone, [&access] { access.Changed(); })
               : models::SignIn{};
  if (!result) return helpers::ReplyFault(c, result.fault());
  if (!result->accepted) {
    models::count(d.tallies.logins_wrong);
    reservation.Failed();
    reply_wrong_password(c);
    return;
  }
  models::count(d.tallies.logins_success);
  reservation.Succeeded();
  const auto fingerprint = helpers::PasswordFingerprint(
      access.settings().signing_key, entities::ComparableName(req.Username), result->digest);
  reply_token(c, token_for(d, req.Username, fingerprint));
}

}  // namespace

web::Handler CheckLogin(db::Pool& database, models::LoginQueues& logins,
                        const helpers::PasswordHasher& passwords, const configs::Keymap& keymap,
                        const helpers::TokenSettings& token, const middleware::Access& access,
                        redis::Cache& cache, models::Tallies& tallies) {
  const Parts d{database, logins, passwords, keymap, token, access, tallies};
  if (!access.enforced()) return [d](web::Context& c) { check_login(c, d); };
  auto limit = std::make_shared<const LoginLimit>(access.settings(), cache);
  return [d, limit](web::Context& c) { check_login_limited(c, d, *limit); };
}

}  // namespace controllers
