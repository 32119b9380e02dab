// Administrator accounts in tbl_admin: the list (with the rule group ids),
// the detail of one account, and its creation or update.
#pragma once

#include <string_view>

#include "helpers/password-digest.hpp"
#include "helpers/response.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"

namespace models {

class HistoryChange;

// All accounts, latest sign-in first, and the ids of all rule groups.
// "Success" when either table has rows, else "Error"; `time` is the read's
// own duration; or the database's failure.
store::Result<helpers::ResponseAdmin> Fetch_adminHome(db::Pool& pool);

// One account for editing: status 200 "Success" with a one-record list, or
// status 400 "Error" with null when no account has `username`; or the
// database's failure.
store::Result<helpers::ResponseAdmin> Fetch_adminDetail(db::Pool& pool, std::string_view username);

// A new account as both the save route and vexo4d-admin write it: active,
// joined and created `now` by `creator`.
struct NewAccount {
  std::string_view username;
  std::string_view digest;  // the stored form of its password
  std::string_view name;
  std::string_view group;
  std::string_view creator;
  std::string_view now;
};
// Inserts the account on `conn`, the link of the open `change`, and, when a
// row was stored, records its entry (a creation that sets the password). The
// write as the database answered it (a duplicate name is a value), or the
// failure; the change is not committed.
store::Result<db::Written> CreateAccount(db::Conn& conn, HistoryChange& change,
                                         const NewAccount& account);

// Creates the account when `sdata` is exactly "New" (status 200 "Succes",
// 200 "Duplicate Entry", or 400 "Failed"), else updates it (200 "Succes" or
// 400 "Failed" by changed rows). `admin` is the acting administrator. The
// password is stored as `hasher`'s digest of it. An empty `password` keeps
// the stored digest on an update; a creation stores the digest of the empty
// text. Or the failure of the hashing, of the database or of the change's
// history (nothing of it kept).
store::Result<helpers::Response> Save_adminHome(db::Pool& pool,
                                                const helpers::PasswordHasher& hasher,
                                                std::string_view admin, std::string_view username,
                                                std::string_view password, std::string_view nama,
                                                std::string_view rule, std::string_view status,
                                                std::string_view sdata, Tallies* tallies = nullptr);

}  // namespace models
