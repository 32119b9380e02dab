// Handlers of the rule group routes: /api/alladminrule, /api/saveadminrule.
#pragma once

#include "middleware/access.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// The rule group list, from the cache when it is there, else from the
// database and then cached without expiry.
void Adminrulehome(web::Context& c);
// Its local answer, from the local copy of the cached list.
void AdminrulehomeLocal(const middleware::Access& access, web::Context& c, web::Done done);
// Creates a group or sets its rule text, then drops the cached group list.
// Under enforce it first refuses a rule text that cannot be read and a save
// that leaves no active administrator, and then drops the cached access
// facts too. `access` must outlive it.
web::Handler AdminruleSave(const middleware::Access& access);

}  // namespace controllers
