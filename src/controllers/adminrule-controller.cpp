#include "controllers/adminrule-controller.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "entities/adminrule-entities.hpp"
#include "helpers/redis.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/adminrule-model.hpp"
#include "web/body.hpp"
#include "web/elapsed.hpp"
#include "web/log.hpp"
#include "web/prefix.hpp"

namespace controllers {

namespace {

// A cache hit's map reply with an empty time, split before the time's text:
// built once per distinct cached text.
std::shared_ptr<const web::Prefix> cached_list_prefix(const helpers::SharedCached& cached) {
  const auto build = [&] {
    return web::open_last_string(helpers::encode(helpers::MapReply{
        {"status", helpers::number(200)},
        {"message", helpers::quoted("Success")},
        {"record", entities::encode(entities::read_adminrule_cache(*cached.text))},
        {"time", helpers::quoted("")},
    }));
  };
  return web::reuse_or_build(web::prefix_memo(helpers::kKeyListAdminRule), cached.text,
                             cached.version, build);
}

}  // namespace

void Adminrulehome(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const auto cached = helpers::GetRedisShared(helpers::kKeyListAdminRule);
  if (cached.found) {
    auto prefix = cached_list_prefix(cached);
    web::log_line("ADMIN RULE CACHE");
    web::reply_json_split(c, 200, std::move(prefix),
                          web::close_last_string(web::elapsed_since(start)));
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
