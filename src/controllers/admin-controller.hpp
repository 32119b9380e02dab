// Handlers of the administrator routes: /api/alladmin, /api/detailadmin,
// /api/saveadmin. Each is built with the parts it uses; `d` must outlive it.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace controllers {

// The administrator list, from the cache when it is there, else from the
// database and then cached for 300 seconds.
web::Handler Adminhome(const Deps& d);
// Its local answer, from the local copy of the cached list.
web::LocalAnswer AdminhomeLocal(const Deps& d);
// One account for editing.
web::Handler AdminDetail(const Deps& d);
// Creates or updates an account, then drops the cached administrator list.
// Under enforce it first refuses a short password, the caller disabling
// their own account and a save that leaves no active administrator, and
// then drops the cached access facts too.
web::Handler AdminSave(const Deps& d);

}  // namespace controllers
