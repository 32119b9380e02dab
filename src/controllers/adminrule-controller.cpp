/*
 * Serves the rule groups: a cached list and a save that either creates a group or changes its rule
 * text. The list goes through the shared cached-list code and reaches the database only on a miss.
 * A save is bound, tied to the caller's name and then run directly, or through ReplyCheckedSave
 * when access is enforced.
 */
#include "controllers/adminrule-controller.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "controllers/checked-save.hpp"
#include "entities/access-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/adminrule-model.hpp"
#include "web/body.hpp"

namespace controllers {

web::Handler Adminrulehome(db::Pool& database, const models::CachedLists& lists,
                           models::Tallies& tallies) {
  return [&database, &lists, &tallies](web::Context& c) {
    ListHome(c, lists, tallies, lists.rules(),
             [&database] { return helpers::Encoded(models::Fetch_adminruleHome(database)); });
  };
}

web::LocalAnswer AdminrulehomeLocal(const models::CachedLists& lists,
                                    const middleware::Access& access) {
  return ListLocal(lists, access, lists.rules());
}

web::Handler AdminruleSave(db::Pool& database, const models::CachedLists& lists,
                           const configs::Keymap& keymap, const middleware::Access& access,
                           models::Tallies& tallies) {
  return [&database, &lists, &keymap, &access, &tallies](web::Context& c) {
    entities::Controller_adminrulesave req;
    // A body that fails to bind ends the request here, so no save runs and the cached list stays
    // as it was.
    if (!helpers::bind(c, entities::fields(req))) return;
    const auto admin = middleware::CallerName(c, keymap);
    // Under enforce a new group keeps the rule text it is sent: a group that
    // allows nothing after a "Succes" would surprise whoever made it.
    const auto save = [&] {
      return models::Save_adminrule(database, admin, req.Idadmin, req.Rule, req.Sdata,
                                    access.enforced(), &tallies);
    };
    // The save runs while the arguments of ReplySaved are evaluated, so the list is cleared after
    // the write and not before it.
    if (!access.enforced()) {
      // Whatever the save's answer: the list is read afresh next time.
      ReplySaved(c, lists, lists.rules(), save());
      return;
    }
    ReplyCheckedSave(
        c, database, lists, access, lists.rules(), entities::RuleSaveFaults(req),
        [&](const entities::AccessRows& rows) {
          // Judges the request against the accounts and groups handed in at save time, which the
          // request alone cannot show.
          return entities::RuleSaveFaultsNow(rows, admin, req);
        },
        save);
  };
}

}  // namespace controllers
