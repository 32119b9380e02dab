#include "controllers/adminrule-controller.hpp"

#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "controllers/checked-save.hpp"
#include "entities/access-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/adminrule-model.hpp"
#include "web/body.hpp"

namespace controllers {

web::Handler Adminrulehome(const Deps& d) {
  return [&d](web::Context& c) {
    ListHome(c, d.lists, d.tallies, d.lists.rules(),
             [&d] { return helpers::Encoded(models::Fetch_adminruleHome(d.database)); });
  };
}

web::LocalAnswer AdminrulehomeLocal(const Deps& d) {
  return ListLocal(d.lists, d.access, d.lists.rules());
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
      ReplySaved(c, d.lists, d.lists.rules(), save());
      return;
    }
    ReplyCheckedSave(
        c, d, d.lists.rules(), entities::RuleSaveFaults(req),
        [&](const entities::AccessRows& rows) {
          return entities::RuleSaveFaultsNow(rows, admin, req);
        },
        save);
  };
}

}  // namespace controllers
