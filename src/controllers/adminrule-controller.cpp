#include "controllers/adminrule-controller.hpp"

#include <chrono>
#include <string>

#include "entities/adminrule-entities.hpp"
#include "helpers/redis.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/adminrule-model.hpp"
#include "web/body.hpp"
#include "web/elapsed.hpp"
#include "web/log.hpp"

namespace controllers {

void Adminrulehome(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const auto cached = helpers::GetRedis(helpers::kKeyListAdminRule);
  if (cached.found) {
    helpers::MapReply reply{
        {"status", helpers::number(200)},
        {"message", helpers::quoted("Success")},
        {"record", entities::encode(entities::read_adminrule_cache(cached.text))},
    };
    web::log_line("ADMIN RULE CACHE");
    reply.emplace_back("time", helpers::quoted(web::elapsed_since(start)));
    helpers::reply_map(c, 200, std::move(reply));
    return;
  }

  const auto result = models::Fetch_adminruleHome();
  // No expiry: only a save of a group drops it.
  helpers::SetRedis(helpers::kKeyListAdminRule, helpers::encode(result), std::chrono::seconds(0));
  web::log_line("ADMIN RULE MYSQL");
  helpers::reply_record(c, result);
}

void AdminruleSave(web::Context& c) {
  entities::Controller_adminrulesave req;
  if (!web::bind(c, entities::fields(req))) return;
  const auto admin = middleware::CallerName(c);
  const auto result = models::Save_adminrule(admin, req.Idadmin, req.Rule, req.Sdata);
  const auto deleted = helpers::DeleteRedis(helpers::kKeyListAdminRule);
  web::log_line("Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : " + std::to_string(deleted));
  helpers::reply_record(c, result);
}

}  // namespace controllers
