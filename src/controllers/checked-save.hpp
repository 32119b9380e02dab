// The save of an administrator or a rule group under enforce, shared by both
// routes: it may not leave the system without an active administrator.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "controllers/cached-list.hpp"
#include "controllers/deps.hpp"
#include "entities/access-entities.hpp"
#include "helpers/response.hpp"
#include "store/outcome.hpp"
#include "web/context.hpp"

namespace controllers {

// Refuses `faults` when there are any; else runs `save` under the check that
// an active administrator is left (`change` applies the save to the rows
// checked) and refuses it on `field` when none would be. After a save, the
// list and the access facts are dropped and the save's reply is answered; a
// failure ends the request.
void ReplyCheckedSave(web::Context& c, const Deps& d, const CachedList& list,
                      std::span<const entities::SaveFault> faults,
                      const std::function<void(entities::AccessRows&)>& change,
                      const std::function<store::Result<helpers::Response>()>& save,
                      std::string_view field);

}  // namespace controllers
