// The save of an administrator or a rule group under enforce, shared by both
// routes: it may not grant what its caller does not hold, nor leave the
// system without an active administrator.
#pragma once

#include <functional>
#include <vector>

#include "controllers/cached-list.hpp"
#include "entities/access-entities.hpp"
#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "middleware/access.hpp"
#include "store/db.hpp"
#include "store/outcome.hpp"
#include "web/context.hpp"

namespace controllers {

// Refuses `faults` when there are any; else runs `save` unless `check`,
// given the accounts and groups as they are now (under the lock of
// models::SaveChecked), finds faults, which are refused: nothing is written.
// After a save, the list and the access facts are dropped and the save's
// reply is answered; a failure is answered as one (helpers::ReplyFault).
void ReplyCheckedSave(
    web::Context& c, db::Pool& database, const models::CachedLists& lists,
    const middleware::Access& access, const models::CachedList& list,
    const std::vector<entities::SaveFault>& faults,
    const std::function<std::vector<entities::SaveFault>(const entities::AccessRows&)>& check,
    const std::function<store::Result<helpers::Response>()>& save);

}  // namespace controllers
