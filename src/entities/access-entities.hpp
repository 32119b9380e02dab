// What the guard knows of accounts and groups when access is enforced: the
// rows read from the database, the facts built from them, and their cached
// text, kept in the store beside the lists.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entities/access-rules.hpp"
#include "entities/admin-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "entities/record-keys.hpp"
#include "helpers/response.hpp"

namespace entities {

// An account as read from tbl_admin.
struct AccessAccountRow {
  std::string Username;
  std::string Digest;  // the stored password digest
  std::string Group;   // idadmin
  std::string Status;  // statuslogin
};

// A group as read from tbl_admingroup.
struct AccessGroupRow {
  std::string Group;
  std::string Rules;
};

struct AccessRows {
  std::vector<AccessAccountRow> accounts;
  std::vector<AccessGroupRow> groups;
};

// Whether a statuslogin value lets its account sign in (the sign-in's own
// comparison with "Y").
bool IsActive(std::string_view status);

// The rights of `group` (a group that does not exist has none).
Rights GroupRights(const AccessRows& rows, std::string_view group);
// How many active accounts belong to a group that allows `admins`.
std::size_t ActiveAdministrators(const AccessRows& rows);
// The groups that allow nothing: the stored ones, then those that active
// accounts name and that do not exist (marked so).
std::vector<std::string> GroupsAllowingNothing(const AccessRows& rows);

// The facts the guard checks: each active account by ComparableName, with
// its group's rights and a fingerprint of its password digest (never the
// digest).
struct AccessFacts {
  struct Account {
    Rights rights;
    std::string fingerprint;
  };
  std::unordered_map<std::string, Account> accounts;

  // The active account `username` names, or null.
  const Account* find(std::string_view username) const;
};

// The cached text of `rows`' facts: a MAC under `key`, then the JSON of the
// active accounts (user name, group, fingerprint of the digest under `key`)
// and of the groups (id, rules).
std::string EncodeAccessFacts(const AccessRows& rows, std::string_view key);

// The facts of a cached text; null when it was not written under `key` or
// cannot be read, so that a text planted in the store never grants anything.
std::shared_ptr<const AccessFacts> ReadAccessFacts(std::string_view text, std::string_view key);

// ---- What a save may not do under enforce ----

// A save refused for what its data would do: the field concerned, the rule
// it breaks, and why, in an operator's words.
using SaveFault = helpers::FieldFault;

// Whether a new password is long enough: 10 characters at least.
bool LongEnoughPassword(std::string_view password);

// The faults of an account's save by `caller`, in field order: a new
// password (a new account's included) that is not LongEnoughPassword; an
// update that disables the caller's own account.
std::vector<SaveFault> AdminSaveFaults(const Controller_adminsave& req, std::string_view caller);
// The fault of a group's save whose rule text cannot be read.
std::vector<SaveFault> RuleSaveFaults(const Controller_adminrulesave& req);
// The fault of a save that would leave no active account in a group that
// allows `admins`, on `field`.
SaveFault NoAdministratorLeft(std::string_view field);

// `rows` as the save would leave them.
void ApplyAdminSave(AccessRows& rows, const Controller_adminsave& req);
void ApplyRuleSave(AccessRows& rows, const Controller_adminrulesave& req);

}  // namespace entities
