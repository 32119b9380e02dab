// The database side of access control: the accounts and groups as the guard
// needs them, and the saves that must not leave nobody able to manage
// accounts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entities/access-entities.hpp"
#include "helpers/response.hpp"
#include "store/db.hpp"

namespace models {

// Every account and group, read now, or the database's failure.
store::Result<entities::AccessRows> Fetch_accessRows(db::Pool& pool);

// The account `username` names as stored: its name as written there and its
// group (idadmin); none when there is no such account. Or the database's
// failure.
struct AccountGroup {
  std::string username;
  std::string group;
};
store::Result<std::optional<AccountGroup>> Fetch_accountGroup(db::Pool& pool,
                                                              std::string_view username);

// What a checked save did: refused (nothing written) or saved.
struct CheckedSave {
  std::vector<entities::SaveFault> refused;
  std::optional<helpers::Response> saved;
};

// Runs `save` unless `check`, given the accounts and groups as they are
// now, finds faults: then nothing is saved and they come back. Such checked
// saves run one at a time, across server processes (a named lock in the
// database), so two of them never each take away the other one's last
// administrator, nor check against rows the other is changing. A failure of
// the database, or of `save`, is the outcome.
store::Result<CheckedSave> SaveChecked(
    db::Pool& pool,
    const std::function<std::vector<entities::SaveFault>(const entities::AccessRows&)>& check,
    const std::function<store::Result<helpers::Response>()>& save);

// The version of the accounts and groups (tbl_access_version): every change
// of them moves it in its own transaction, so a cached copy of the access
// facts read at an older version is known to be stale.
store::Result<std::int64_t> Fetch_accessVersion(db::Pool& pool);
// Moves the version, on the link of a change's open transaction.
store::Result<store::Done> MoveAccessVersion(db::Conn& conn);

}  // namespace models
