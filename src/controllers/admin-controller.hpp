// Handlers of the administrator routes: /api/alladmin, /api/detailadmin,
// /api/saveadmin.
#pragma once

#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// The administrator list, from the cache when it is there, else from the
// database and then cached for 300 seconds.
void Adminhome(web::Context& c);
// Its local answer, from the local copy of the cached list.
void AdminhomeLocal(web::Done done);
// One account for editing.
void AdminDetail(web::Context& c);
// Creates or updates an account, then drops the cached administrator list.
void AdminSave(web::Context& c);

}  // namespace controllers
