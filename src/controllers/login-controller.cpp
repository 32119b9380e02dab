#include "controllers/login-controller.hpp"

#include <string>

#include "base/log.hpp"
#include "entities/login-entities.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/login-model.hpp"
#include "web/body.hpp"

namespace controllers {

void CheckLogin(web::Context& c) {
  entities::Login req;
  auto fields = entities::fields(req);
  if (!helpers::bind(c, fields)) return;

  const auto result = models::Login_Model(req.Username, req.Password, req.Ipaddress, req.Timezone);
  if (result.error) {
    helpers::reply_failure(c, *result.error);
    return;
  }
  if (!result.accepted) {
    helpers::reply_map(c, 401,
                       {{"message", helpers::quoted("Username or Password Not Found")},
                        {"status", helpers::number(400)}});
    return;
  }

  // The identity travels enciphered in the token's name claim.
  const auto cipher = helpers::Encryption(req.Username + "==" + std::to_string(result.number));
  const std::string claim = cipher.text + "|" + std::to_string(cipher.key);
  const std::string token = helpers::GenerateNewAccessToken(claim);
  helpers::reply_map(c, 200, {{"status", helpers::number(200)}, {"token", helpers::quoted(token)}});
}

void Home(web::Context& c) {
  entities::Home req;
  auto fields = entities::fields(req);
  if (!helpers::bind_unchecked(c, fields)) return;

  base::log_line(middleware::CallerIdentity(c));
  helpers::reply_map(c, 200,
                     {{"message", helpers::quoted("Success")},
                      {"record", "null"},
                      {"status", helpers::number(200)}});
}

}  // namespace controllers
