#include "controllers/adminrule-controller.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "controllers/cached-list.hpp"
#include "entities/adminrule-entities.hpp"
#include "helpers/redis.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/adminrule-model.hpp"
#include "web/body.hpp"
#include "web/log.hpp"

namespace controllers {

namespace {

const CachedList kAdminRuleList{
    helpers::kKeyListAdminRule, "ADMIN RULE CACHE", [](const std::string& text) {
      return helpers::encode(helpers::MapReply{
          {"status", helpers::number(200)},
          {"message", helpers::quoted("Success")},
          {"record", entities::encode(entities::read_adminrule_cache(text))},
          {"time", helpers::quoted("")},
      });
    }};

}  // namespace

void Adminrulehome(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  if (ReplyCacheHit(c, kAdminRuleList, helpers::GetRedisShared(kAdminRuleList.key), start)) return;

  const auto result = models::Fetch_adminruleHome();
  // No expiry: only a save of a group drops it.
  helpers::SetRedis(helpers::kKeyListAdminRule, helpers::encode(result), std::chrono::seconds(0));
  web::log_line("ADMIN RULE MYSQL");
  helpers::reply_record(c, result);
}

void AdminrulehomeLocal(web::Done done) { FromLocalCopy(kAdminRuleList, std::move(done)); }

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
