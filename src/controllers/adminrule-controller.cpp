#include "controllers/adminrule-controller.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "entities/access-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/access-model.hpp"
#include "models/adminrule-model.hpp"
#include "store/redis.hpp"
#include "web/body.hpp"

namespace controllers {

namespace {

// No expiry: only a save of a group drops the list.
const CachedList kAdminRuleList{
    .key = entities::kKeyListAdminRule,
    .generation = entities::kGenListAdminRule,
    .log_hit = "ADMIN RULE CACHE",
    .build =
        [](const std::string& text) {
          return helpers::encode(helpers::MapReply{
              {"status", helpers::number(200)},
              {"message", helpers::quoted("Success")},
              {"record", entities::encode(entities::read_adminrule_cache(text))},
              {"time", helpers::quoted("")},
          });
        },
    .log_delete = "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : ",
};

}  // namespace

void Adminrulehome(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  if (ReplyCacheHit(c, kAdminRuleList, redis::GetRedisShared(kAdminRuleList.key), start)) return;

  const auto fill = BeginFill(kAdminRuleList, start);
  const auto result = models::Fetch_adminruleHome();
  StoreList(kAdminRuleList, helpers::encode(result), fill);
  base::log_line("ADMIN RULE MYSQL");
  helpers::reply_record(c, result);
}

void AdminrulehomeLocal(const middleware::Access& access, web::Context& c, web::Done done) {
  ListLocal(kAdminRuleList, access, c, std::move(done));
}

web::Handler AdminruleSave(const middleware::Access& access) {
  return [&access](web::Context& c) {
    entities::Controller_adminrulesave req;
    if (!helpers::bind(c, entities::fields(req))) return;
    const auto admin = middleware::CallerName(c);
    const auto save = [&] {
      return models::Save_adminrule(admin, req.Idadmin, req.Rule, req.Sdata);
    };
    if (!access.enforced()) {
      const auto result = save();
      ClearList(kAdminRuleList);
      helpers::reply_record(c, result);
      return;
    }
    if (const auto faults = entities::RuleSaveFaults(req); !faults.empty()) {
      helpers::reply_refused(c, faults);
      return;
    }
    const auto result = models::SaveKeepingAnAdministrator(
        [&](entities::AccessRows& rows) { entities::ApplyRuleSave(rows, req); }, save);
    if (!result) {
      const auto fault = entities::NoAdministratorLeft("Rule");
      helpers::reply_refused(c, {&fault, 1});
      return;
    }
    ClearList(kAdminRuleList);
    access.Changed();
    helpers::reply_record(c, *result);
  };
}

}  // namespace controllers
