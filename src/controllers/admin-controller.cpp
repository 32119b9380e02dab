#include "controllers/admin-controller.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "entities/admin-entities.hpp"
#include "helpers/redis.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/admin-model.hpp"
#include "web/body.hpp"
#include "web/elapsed.hpp"
#include "web/log.hpp"
#include "web/prefix.hpp"

namespace controllers {
namespace {

constexpr auto kListExpiry = std::chrono::seconds(300);

// A cache hit's map reply with an empty time, split before the time's text:
// built once per distinct cached text.
std::shared_ptr<const web::Prefix> cached_list_prefix(const helpers::SharedCached& cached) {
  const auto build = [&] {
    const auto lists = entities::read_adminhome_cache(*cached.text);
    return web::open_last_string(helpers::encode(helpers::MapReply{
        {"status", helpers::number(200)},
        {"message", helpers::quoted("Success")},
        {"record", entities::encode(lists.record)},
        {"listruleadmin", entities::encode(lists.listruleadmin)},
        {"time", helpers::quoted("")},
    }));
  };
  return web::reuse_or_build(web::prefix_memo(helpers::kKeyListAdmin), cached.text, cached.version,
                             build);
}

}  // namespace

void Adminhome(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  const auto cached = helpers::GetRedisShared(helpers::kKeyListAdmin);
  if (cached.found) {
    auto prefix = cached_list_prefix(cached);
    web::log_line("ADMIN CACHE");
    web::reply_json_split(c, 200, std::move(prefix),
                          web::close_last_string(web::elapsed_since(start)));
    return;
  }

  const auto result = models::Fetch_adminHome();
  helpers::SetRedis(helpers::kKeyListAdmin, helpers::encode(result), kListExpiry);
  web::log_line("ADMIN MYSQL");
  helpers::reply_record(c, result);
}

void AdminDetail(web::Context& c) {
  entities::Controller_admindetail req;
  if (!web::bind(c, entities::fields(req))) return;
  helpers::reply_record(c, models::Fetch_adminDetail(req.Username));
}

void AdminSave(web::Context& c) {
  entities::Controller_adminsave req;
  if (!web::bind(c, entities::fields(req))) return;
  const auto admin = middleware::CallerName(c);
  const auto result = models::Save_adminHome(admin, req.Username, req.Password, req.Nama, req.Rule,
                                             req.Status, req.Sdata);
  // Whatever the outcome: the list is read afresh next time.
  const auto deleted = helpers::DeleteRedis(helpers::kKeyListAdmin);
  web::log_line("Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : " + std::to_string(deleted));
  helpers::reply_record(c, result);
}

}  // namespace controllers
