#include "controllers/adminrule-controller.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "controllers/checked-save.hpp"
#include "entities/access-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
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
    .log_fill = "ADMIN RULE MYSQL",
    .read =
        [](const std::string& text) {
          return HitBody{"Success",
                         {{"record", entities::encode(entities::read_adminrule_cache(text))}}};
        },
    .log_delete = "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : ",
};

}  // namespace

web::Handler Adminrulehome(const Deps& d) {
  return [&d](web::Context& c) {
    ListHome(c, d.cache, d.tallies, kAdminRuleList,
             [&d] { return helpers::Encoded(models::Fetch_adminruleHome(d.database)); });
  };
}

web::LocalAnswer AdminrulehomeLocal(const Deps& d) {
  return ListLocal(d.cache, d.access, kAdminRuleList);
}

web::Handler AdminruleSave(const Deps& d) {
  return [&d](web::Context& c) {
    entities::Controller_adminrulesave req;
    if (!helpers::bind(c, entities::fields(req))) return;
    const auto admin = middleware::CallerName(c, d.keymap);
    // Under enforce a new group keeps the rule text it is sent: a group that
    // allows nothing after a "Succes" would surprise whoever made it.
    const auto save = [&] {
      return models::Save_adminrule(d.database, admin, req.Idadmin, req.Rule, req.Sdata,
                                    d.access.enforced(), &d.tallies);
    };
    if (!d.access.enforced()) {
      // Whatever the save's answer: the list is read afresh next time.
      ReplySaved(c, d.cache, kAdminRuleList, save());
      return;
    }
    ReplyCheckedSave(
        c, d, kAdminRuleList, entities::RuleSaveFaults(req),
        [&](const entities::AccessRows& rows) {
          return entities::RuleSaveFaultsNow(rows, admin, req);
        },
        save);
  };
}

}  // namespace controllers
