#include "controllers/checked-save.hpp"

#include "models/access-model.hpp"

namespace controllers {

void ReplyCheckedSave(web::Context& c, const Deps& d, const CachedList& list,
                      std::span<const entities::SaveFault> faults,
                      const std::function<void(entities::AccessRows&)>& change,
                      const std::function<store::Result<helpers::Response>()>& save,
                      std::string_view field) {
  if (!faults.empty()) {
    helpers::reply_refused(c, faults);
    return;
  }
  const auto result = models::SaveKeepingAnAdministrator(d.database, change, save);
  if (!result) helpers::EndWith(result.fault());
  if (!*result) {
    const auto fault = entities::NoAdministratorLeft(field);
    helpers::reply_refused(c, {&fault, 1});
    return;
  }
  ClearList(d.cache, list);
  d.access.Changed();
  helpers::reply_record(c, **result);
}

}  // namespace controllers
