// What the guard knows of accounts and groups when access is enforced: the
// rows read from the database, the facts built from them, and their cached
// text, kept in the store beside the lists.
#pragma once

#include <cstdint>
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
#include "helpers/binding.hpp"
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

// Where a cached text stands against the database: the version of the
// accounts and groups it was read at (tbl_access_version, moved by every
// change of them) and when it was made (seconds since the epoch).
struct AccessStamp {
  std::int64_t version = 0;
  std::int64_t made = 0;
};

// The cached text of `rows`' facts as of `stamp`: a MAC under `key`, then the
// JSON of the stamp, of the active accounts (user name, group, fingerprint of
// the digest under `key`) and of the groups (id, rules).
std::string EncodeAccessFacts(const AccessRows& rows, AccessStamp stamp, std::string_view key);

// The facts of a cached text with the stamp they were written with; null
// when it was not written under `key` or cannot be read, so that a text
// planted in the store never grants anything. Whether a signed text is still
// current (a replayed older copy is not) is the reader's check: see
// middleware::Access.
struct SignedFacts {
  AccessFacts facts;
  AccessStamp stamp;
};
std::shared_ptr<const SignedFacts> ReadAccessFacts(std::string_view text, std::string_view key);

// ---- What a save may not do under enforce ----

// A save refused for what its data would do: the field concerned, the rule
// it breaks, and why, in an operator's words.
struct SaveFault {
  std::string_view field;
  std::string_view tag;
  std::string message;
};
// As the validation reply takes them (views into `faults`).
std::vector<helpers::FieldFault> AsFieldFaults(const std::vector<SaveFault>& faults);

// Whether a new password is long enough: 10 characters at least.
bool LongEnoughPassword(std::string_view password);

// The faults of an account's save by `caller`, in field order: a new
// password (a new account's included) that is not LongEnoughPassword; an
// update that disables the caller's own account.
std::vector<SaveFault> AdminSaveFaults(const Controller_adminsave& req, std::string_view caller);
// The fault of a group's save whose rule text cannot be read.
std::vector<SaveFault> RuleSaveFaults(const Controller_adminrulesave& req);

// What a save would do to `rows` (the accounts and groups as they are now)
// that its caller may not: one cannot grant what one does not hold. The
// caller's rights are those of their account's group in `rows`.
// - An account's save (field `Rule`): the group it puts the account in, and
//   for an update the group the account is in now, allow nothing the caller
//   lacks.
// - A group's save: the rule text gives no key the caller lacks (`Rule`); an
//   update changes no group that holds a key the caller lacks, nor the
//   caller's own group unless the caller holds every key (`Idadmin`).
// Then, on `keep_field`, a save that would take the active accounts in
// groups allowing `admins` from one or more to none.
std::vector<SaveFault> AdminSaveFaultsNow(const AccessRows& rows, std::string_view caller,
                                          const Controller_adminsave& req);
std::vector<SaveFault> RuleSaveFaultsNow(const AccessRows& rows, std::string_view caller,
                                         const Controller_adminrulesave& req);

// `rows` as the save would leave them. A new group gets the rule text sent
// (kept under enforce).
void ApplyAdminSave(AccessRows& rows, const Controller_adminsave& req);
void ApplyRuleSave(AccessRows& rows, const Controller_adminrulesave& req);

}  // namespace entities
