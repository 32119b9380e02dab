/*
 * Serves the administrator accounts: a cached list, a single account read straight from the
 * database, and a save. List requests are handed to the shared cached-list code with a fetch to
 * run on a miss. A save binds its body, takes the caller's name from the request, then goes one of
 * two ways: plain, or checked when access is enforced. Both ways run the same save closure and
 * clear the same list.
 */
#include "controllers/admin-controller.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "controllers/checked-save.hpp"
#include "entities/access-entities.hpp"
#include "entities/admin-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/admin-model.hpp"
#include "web/body.hpp"

namespace controllers {
web::Handler Adminhome(db::Pool& database, const models::CachedLists& lists,
                       models::Tallies& tallies) {
  return [&database, &lists, &tallies](web::Context& c) {
    ListHome(c, lists, tallies, lists.admins(),
             [&database] { return helpers::Encoded(models::Fetch_adminHome(database)); });
  };
}

web::LocalAnswer AdminhomeLocal(const models::CachedLists& lists,
                                const middleware::Access& access) {
  return ListLocal(lists, access, lists.admins());
}

web::Handler AdminDetail(db::Pool& database) {
  return [&database](web::Context& c) {
    entities::Controller_admindetail req;
    if (!helpers::bind(c, entities::fields(req))) return;
    helpers::reply_record(c, models::Fetch_adminDetail(database, req.Username));
  };
}

web::Handler AdminSave(db::Pool& database, const models::CachedLists& lists,
                       const configs::Keymap& keymap, const middleware::Access& access,
                       const helpers::PasswordHasher& passwords, models::Tallies& tallies) {
  return [&database, &lists, &keymap, &access, &passwords, &tallies](web::Context& c) {
    entities::Controller_adminsave req;
    if (!helpers::bind(c, entities::fields(req, keymap))) return;
    const auto admin = middleware::CallerName(c, keymap);
    // Only wrapped here, not run: the plain path calls it at once, while the checked path lets
    // ReplyCheckedSave decide whether it runs at all.
    const auto save = [&] {
      return models::Save_adminHome(database, passwords, admin, req.Username, req.Password,
                                    req.Nama, req.Rule, req.Status, req.Sdata, &tallies);
    };
    if (!access.enforced()) {
      // Whatever the save's answer: the list is read afresh next time.
      ReplySaved(c, lists, lists.admins(), save());
      return;
    }
    // AdminSaveFaults needs only the request and the caller's name, so its faults are refused
    // before the database is touched. AdminSaveFaultsNow needs the current rows and so runs later,
    // from inside the checked save.
    ReplyCheckedSave(
        c, database, lists, access, lists.admins(), entities::AdminSaveFaults(req, admin),
        [&](const entities::AccessRows& rows) {
          return entities::AdminSaveFaultsNow(rows, admin, req);
        },
        save);
  };
}

}  // namespace controllers
