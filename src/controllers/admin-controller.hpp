// Handlers of the administrator routes: /api/alladmin, /api/detailadmin,
// /api/saveadmin. Each is built with the parts it uses, which must outlive it.
#pragma once

#include "configs/keymap.hpp"
#include "helpers/password-digest.hpp"
#include "middleware/access.hpp"
#include "models/cached-lists.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"
#include "web/app.hpp"

namespace controllers {

// The administrator list, from the cache when it is there, else from the
// database and then cached for 300 seconds.
web::Handler Adminhome(db::Pool& database, const models::CachedLists& lists,
                       models::Tallies& tallies);
// Its local answer, from the local copy of the cached list.
web::LocalAnswer AdminhomeLocal(const models::CachedLists& lists, const middleware::Access& access);
// One account for editing.
web::Handler AdminDetail(db::Pool& database);
// Creates or updates an account, then drops the cached administrator list.
// Under enforce it first refuses a short password, the caller disabling
// their own account and a save that leaves no active administrator, and
// then drops the cached access facts too.
web::Handler AdminSave(db::Pool& database, const models::CachedLists& lists,
                       const configs::Keymap& keymap, const middleware::Access& access,
                       const helpers::PasswordHasher& passwords, models::Tallies& tallies);

}  // namespace controllers
