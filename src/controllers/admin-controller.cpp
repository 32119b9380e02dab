#include "controllers/admin-controller.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "entities/access-entities.hpp"
#include "entities/admin-entities.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/access-model.hpp"
#include "models/admin-model.hpp"
#include "store/redis.hpp"
#include "web/body.hpp"

namespace controllers {
namespace {

const CachedList kAdminList{
    .key = entities::kKeyListAdmin,
    .generation = entities::kGenListAdmin,
    .log_hit = "ADMIN CACHE",
    .build =
        [](const std::string& text) {
          const auto lists = entities::read_adminhome_cache(text);
          return helpers::encode(helpers::MapReply{
              {"status", helpers::number(200)},
              {"message", helpers::quoted("Success")},
              {"record", entities::encode(lists.record)},
              {"listruleadmin", entities::encode(lists.listruleadmin)},
              {"time", helpers::quoted("")},
          });
        },
    .expiry = std::chrono::seconds(300),
    .log_delete = "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : ",
};

}  // namespace

void Adminhome(web::Context& c) {
  const auto start = std::chrono::steady_clock::now();
  if (ReplyCacheHit(c, kAdminList, redis::GetRedisShared(kAdminList.key), start)) return;

  const auto fill = BeginFill(kAdminList, start);
  const auto result = models::Fetch_adminHome();
  StoreList(kAdminList, helpers::encode(result), fill);
  base::log_line("ADMIN MYSQL");
  helpers::reply_record(c, result);
}

void AdminhomeLocal(const middleware::Access& access, web::Context& c, web::Done done) {
  ListLocal(kAdminList, access, c, std::move(done));
}

void AdminDetail(web::Context& c) {
  entities::Controller_admindetail req;
  if (!helpers::bind(c, entities::fields(req))) return;
  helpers::reply_record(c, models::Fetch_adminDetail(req.Username));
}

web::Handler AdminSave(const middleware::Access& access) {
  return [&access](web::Context& c) {
    entities::Controller_adminsave req;
    if (!helpers::bind(c, entities::fields(req))) return;
    const auto admin = middleware::CallerName(c);
    const auto save = [&] {
      return models::Save_adminHome(admin, req.Username, req.Password, req.Nama, req.Rule,
                                    req.Status, req.Sdata);
    };
    if (!access.enforced()) {
      const auto result = save();
      // Whatever the outcome: the list is read afresh next time.
      ClearList(kAdminList);
      helpers::reply_record(c, result);
      return;
    }
    if (const auto faults = entities::AdminSaveFaults(req, admin); !faults.empty()) {
      helpers::reply_refused(c, faults);
      return;
    }
    const auto result = models::SaveKeepingAnAdministrator(
        [&](entities::AccessRows& rows) { entities::ApplyAdminSave(rows, req); }, save);
    if (!result) {
      const auto fault =
          entities::NoAdministratorLeft(entities::IsActive(req.Status) ? "Rule" : "Status");
      helpers::reply_refused(c, {&fault, 1});
      return;
    }
    ClearList(kAdminList);
    access.Changed();
    helpers::reply_record(c, *result);
  };
}

}  // namespace controllers
