// Handlers of the rule group routes: /api/alladminrule, /api/saveadminrule.
#pragma once

#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// The rule group list, from the cache when it is there, else from the
// database and then cached without expiry.
void Adminrulehome(web::Context& c);
// Its local answer, from the local copy of the cached list.
void AdminrulehomeLocal(web::Done done);
// Creates a group or sets its rule text, then drops the cached group list.
void AdminruleSave(web::Context& c);

}  // namespace controllers
