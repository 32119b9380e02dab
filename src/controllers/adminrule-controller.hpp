// Handlers of the rule group routes: /api/alladminrule, /api/saveadminrule.
// Each is built with the parts it uses; `d` must outlive it.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace controllers {

// The rule group list, from the cache when it is there, else from the
// database and then cached without expiry.
web::Handler Adminrulehome(const Deps& d);
// Its local answer, from the local copy of the cached list.
web::LocalAnswer AdminrulehomeLocal(const Deps& d);
// Creates a group or sets its rule text, then drops the cached group list.
// Under enforce it first refuses a rule text that cannot be read and a save
// that leaves no active administrator, and then drops the cached access
// facts too.
web::Handler AdminruleSave(const Deps& d);

}  // namespace controllers
