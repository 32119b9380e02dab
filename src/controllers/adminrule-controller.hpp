// Handlers of the rule group routes: /api/alladminrule, /api/saveadminrule.
// Each is built with the parts it uses, which must outlive it.
#pragma once

#include "configs/keymap.hpp"
#include "middleware/access.hpp"
#include "models/cached-lists.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"
#include "web/app.hpp"

namespace controllers {

// The rule group list, from the cache when it is there, else from the
// database and then cached without expiry.
web::Handler Adminrulehome(db::Pool& database, const models::CachedLists& lists,
                           models::Tallies& tallies);
// Its local answer, from the local copy of the cached list.
web::LocalAnswer AdminrulehomeLocal(const models::CachedLists& lists,
                                    const middleware::Access& access);
// Creates a group or sets its rule text, then drops the cached group list.
// Under enforce it first refuses a rule text that cannot be read and a save
// that leaves no active administrator, and then drops the cached access
// facts too.
web::Handler AdminruleSave(db::Pool& database, const models::CachedLists& lists,
                           const configs::Keymap& keymap, const middleware::Access& access,
                           models::Tallies& tallies);

}  // namespace controllers
