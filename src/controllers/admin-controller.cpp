#include "controllers/admin-controller.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "controllers/checked-save.hpp"
#include "entities/access-entities.hpp"
#include "entities/admin-entities.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/admin-model.hpp"
#include "store/redis.hpp"
#include "web/body.hpp"

namespace controllers {
namespace {

const CachedList kAdminList{
    .key = entities::kKeyListAdmin,
    .generation = entities::kGenListAdmin,
    .log_hit = "ADMIN CACHE",
    .log_fill = "ADMIN MYSQL",
    .read =
        [](const std::string& text) {
          const auto lists = entities::read_adminhome_cache(text);
          return HitBody{"Success",
                         {{"record", entities::encode(lists.record)},
                          {"listruleadmin", entities::encode(lists.listruleadmin)}}};
        },
    .expiry = std::chrono::seconds(300),
    .log_delete = "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : ",
};

}  // namespace

web::Handler Adminhome(const Deps& d) {
  return [&d](web::Context& c) {
    ListHome(c, d.cache, d.tallies, kAdminList,
             [&d] { return helpers::Encoded(models::Fetch_adminHome(d.database)); });
  };
}

web::LocalAnswer AdminhomeLocal(const Deps& d) { return ListLocal(d.cache, d.access, kAdminList); }

web::Handler AdminDetail(const Deps& d) {
  return [&d](web::Context& c) {
    entities::Controller_admindetail req;
    if (!helpers::bind(c, entities::fields(req))) return;
    helpers::reply_record(c, models::Fetch_adminDetail(d.database, req.Username));
  };
}

web::Handler AdminSave(const Deps& d) {
  return [&d](web::Context& c) {
    entities::Controller_adminsave req;
    if (!helpers::bind(c, entities::fields(req, d.keymap))) return;
    const auto admin = middleware::CallerName(c, d.keymap);
    const auto save = [&] {
      return models::Save_adminHome(d.database, d.passwords, admin, req.Username, req.Password,
                                    req.Nama, req.Rule, req.Status, req.Sdata, &d.tallies);
    };
    if (!d.access.enforced()) {
      // Whatever the save's answer: the list is read afresh next time.
      ReplySaved(c, d.cache, kAdminList, save());
      return;
    }
    ReplyCheckedSave(
        c, d, kAdminList, entities::AdminSaveFaults(req, admin),
        [&](const entities::AccessRows& rows) {
          return entities::AdminSaveFaultsNow(rows, admin, req);
        },
        save);
  };
}

}  // namespace controllers
