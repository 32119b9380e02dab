/*
 * Takes a save through two rounds of refusal, first the faults already known and then those found
 * against current rows, and drops the cached list and access facts only once both have passed.
 */
#include "controllers/checked-save.hpp"

#include "models/access-model.hpp"

namespace controllers {

void ReplyCheckedSave(
    web::Context& c, db::Pool& database, const models::CachedLists& lists,
    const middleware::Access& access, const models::CachedList& list,
    const std::vector<entities::SaveFault>& faults,
    const std::function<std::vector<entities::SaveFault>(const entities::AccessRows&)>& check,
    const std::function<store::Result<helpers::Response>()>& save) {
  if (!faults.empty()) {
    helpers::reply_refused(c, entities::AsFieldFaults(faults));
    return;
  }
  const auto result = models::SaveChecked(database, check, save);
  if (!result) return helpers::ReplyFault(c, result.fault());
  if (!result->refused.empty()) {
    helpers::reply_refused(c, entities::AsFieldFaults(result->refused));
    return;
  }
  lists.Clear(list);
  access.Changed();
  // Dereferenced without a test: saved must hold a reply whenever there is no fault and refused is
  // empty.
  helpers::reply_record(c, *result->saved);
}

}  // namespace controllers
