// Handlers of the administrator routes: /api/alladmin, /api/detailadmin,
// /api/saveadmin.
#pragma once

#include "middleware/access.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// The administrator list, from the cache when it is there, else from the
// database and then cached for 300 seconds.
void Adminhome(web::Context& c);
// Its local answer, from the local copy of the cached list.
void AdminhomeLocal(const middleware::Access& access, web::Context& c, web::Done done);
// One account for editing.
void AdminDetail(web::Context& c);
// Creates or updates an account, then drops the cached administrator list.
// Under enforce it first refuses a short password, the caller disabling
// their own account and a save that leaves no active administrator, and
// then drops the cached access facts too. `access` must outlive it.
web::Handler AdminSave(const middleware::Access& access);

}  // namespace controllers
