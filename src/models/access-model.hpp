// The database side of access control: the accounts and groups as the guard
// needs them, and the saves that must not leave nobody able to manage
// accounts.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "entities/access-entities.hpp"
#include "helpers/response.hpp"
#include "store/db.hpp"

namespace models {

// Every account and group, read now, or the database's failure.
store::Result<entities::AccessRows> Fetch_accessRows(db::Pool& pool);

// Runs `save` unless the change it makes, applied by `change` to the rows as
// they are now, would take the number of active accounts in groups allowing
// `admins` from one or more to none: then nothing is saved and nullopt comes
// back. Such checked saves run one at a time, across server processes (a
// named lock in the database), so two of them never each take away the other
// one's last administrator. A failure of the database, or of `save`, is the
// outcome.
store::Result<std::optional<helpers::Response>> SaveKeepingAnAdministrator(
    db::Pool& pool, const std::function<void(entities::AccessRows&)>& change,
    const std::function<store::Result<helpers::Response>()>& save);

}  // namespace models
