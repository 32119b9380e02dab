#include "controllers/admin-controller.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "controllers/checked-save.hpp"
#include "entities/access-entities.hpp"
#include "entities/admin-entities.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/admin-model.hpp"
#include "web/body.hpp"

namespace controllers {
web::Handler Adminhome(const Deps& d) {
  return [&d](web::Context& c) {
    ListHome(c, d.lists, d.tallies, d.lists.admins(),
             [&d] { return helpers::Encoded(models::Fetch_adminHome(d.database)); });
  };
}

web::LocalAnswer AdminhomeLocal(const Deps& d) {
  return ListLocal(d.lists, d.access, d.lists.admins());
}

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
      ReplySaved(c, d.lists, d.lists.admins(), save());
      return;
    }
    ReplyCheckedSave(
        c, d, d.lists.admins(), entities::AdminSaveFaults(req, admin),
        [&](const entities::AccessRows& rows) {
          return entities::AdminSaveFaultsNow(rows, admin, req);
        },
        save);
  };
}

}  // namespace controllers
