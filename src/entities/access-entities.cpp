/*
 * Turns account and group rows into a signed text for the cache and back, and decides which saves
 * to refuse. EncodeAccessFacts writes the active accounts and the rule texts behind a MAC;
 * ReadAccessFacts checks that MAC before it parses, then joins each account to its group's rights.
 * AdminSaveFaults and RuleSaveFaults judge a request without the rows, while their Now
 * counterparts weigh it against them, applying it to a copy to see what it would leave. User names
 * and group ids are matched through ComparableName, so a new comparison must use it too.
 */
#include "entities/access-entities.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "helpers/hpassword.hpp"
#include "helpers/jwt_signing.hpp"

namespace entities {
namespace {

// One account and one group of the cached text.
struct CachedAccount {
  std::string Username;
  std::string Group;
  std::string Fingerprint;
};
struct CachedGroup {
  std::string Group;
  std::string Rules;
};
struct CachedStamp {
  std::int64_t Version = 0;
  std::int64_t Made = 0;
};

inline constexpr auto kCachedAccountKeys = texts_under<CachedAccount>(
    std::array<std::string_view, 3>{"username", "group", "fingerprint"},
    {&CachedAccount::Username, &CachedAccount::Group, &CachedAccount::Fingerprint});
inline constexpr auto kCachedGroupKeys = texts_under<CachedGroup>(
    std::array<std::string_view, 2>{"group", "rules"}, {&CachedGroup::Group, &CachedGroup::Rules});
inline constexpr Keys<CachedStamp, 2> kCachedStampKeys{{
    {.json = "version", .integer = &CachedStamp::Version},
    {.json = "made", .integer = &CachedStamp::Made},
}};

// base64url of an HMAC-SHA256: 43 characters.
constexpr std::size_t kMacLength = 43;

std::string mac_of(std::string_view key, std::string_view json) {
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding, the
  // kMacLength that ReadAccessFacts cuts off.
  std::array<unsigned char, 32> mac{};
  if (!helpers::HmacSha256(key, json, mac)) return {};
  return helpers::Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Rights by ComparableName of each group.
std::unordered_map<std::string, Rights> rights_by_group(const std::vector<CachedGroup>& groups) {
  std::unordered_map<std::string, Rights> out;
  for (const auto& g : groups) out[ComparableName(g.Group)] = ReadRules(g.Rules);
  return out;
}

}  // namespace

// ComparableName folds case and drops trailing spaces, so "y" and "Y " count as active, while " Y"
// and an empty status do not.
bool IsActive(std::string_view status) { return ComparableName(status) == "y"; }

Rights GroupRights(const AccessRows& rows, std::string_view group) {
  const std::string wanted = ComparableName(group);
  for (const auto& g : rows.groups) {
    if (ComparableName(g.Group) == wanted) return ReadRules(g.Rules);
  }
  return kNoRights;
}

std::size_t ActiveAdministrators(const AccessRows& rows) {
  std::size_t n = 0;
  for (const auto& a : rows.accounts) {
    // A group with `*` counts as well, since 127 & 4 is 4.
    if (IsActive(a.Status) && GroupRights(rows, a.Group).covers(kAdminsKey)) ++n;
  }
  return n;
}

std::vector<std::string> GroupsAllowingNothing(const AccessRows& rows) {
  std::vector<std::string> out;
  for (const auto& g : rows.groups) {
    if (ReadRules(g.Rules) == kNoRights) out.push_back(base::json::quote(g.Group));
  }
  std::vector<std::string> missing;
  for (const auto& a : rows.accounts) {
    if (!IsActive(a.Status)) continue;
    const std::string wanted = ComparableName(a.Group);
    bool exists = false;
    for (const auto& g : rows.groups) exists = exists || ComparableName(g.Group) == wanted;
    const std::string named = base::json::quote(a.Group) + " (no such group)";
    // Duplicates are dropped by exact spelling: two accounts in a missing group "ops" give one
    // entry, but "ops" and "Ops" give two.
    if (!exists && std::find(missing.begin(), missing.end(), named) == missing.end()) {
      missing.push_back(named);
    }
  }
  out.insert(out.end(), missing.begin(), missing.end());
  return out;
}

// The pointer goes into the map, so it holds only while these facts live and the entry stays.
const AccessFacts::Account* AccessFacts::find(std::string_view username) const {
  const auto it = accounts.find(ComparableName(username));
  return it == accounts.end() ? nullptr : &it->second;
}

std::string EncodeAccessFacts(const AccessRows& rows, AccessStamp stamp, std::string_view key) {
  std::vector<CachedAccount> accounts;
  for (const auto& a : rows.accounts) {
    // A disabled account is left out of the text, so find later answers null for it, as for an
    // unknown one.
    if (!IsActive(a.Status)) continue;
    // The name goes in as ComparableName so that the fingerprint does not change with the letter
    // case of the stored user name.
    accounts.push_back({a.Username, a.Group,
                        helpers::PasswordFingerprint(key, ComparableName(a.Username), a.Digest)});
  }
  std::vector<CachedGroup> groups;
  for (const auto& g : rows.groups) groups.push_back({g.Group, g.Rules});
  const std::vector<CachedStamp> stamps{{stamp.version, stamp.made}};
  std::string json = "{\"stamp\":" + encode_list(stamps, kCachedStampKeys, 48) +
                     ",\"accounts\":" + encode_list(accounts, kCachedAccountKeys, 64) +
                     ",\"groups\":" + encode_list(groups, kCachedGroupKeys, 64) + "}";
  // The MAC covers the JSON byte for byte, and its fixed length lets the reader split the two
  // without a separator.
  return mac_of(key, json) + json;
}

std::shared_ptr<const SignedFacts> ReadAccessFacts(std::string_view text, std::string_view key) {
  if (text.size() <= kMacLength) return nullptr;
  const std::string_view mac = text.substr(0, kMacLength);
  const std::string_view json = text.substr(kMacLength);
  const std::string expected = mac_of(key, json);
  // The length comes first: a failed mac_of gives an empty text, and CRYPTO_memcmp would read 43
  // bytes from it. That comparison takes the same time wherever the bytes differ.
  if (expected.size() != kMacLength ||
      CRYPTO_memcmp(expected.data(), mac.data(), kMacLength) != 0) {
    return nullptr;
  }
  std::vector<CachedStamp> stamps;
  std::vector<CachedAccount> accounts;
  std::vector<CachedGroup> groups;
  const keyed::ListInto lists[] = {list_into("stamp", stamps, kCachedStampKeys),
                                   list_into("accounts", accounts, kCachedAccountKeys),
                                   list_into("groups", groups, kCachedGroupKeys)};
  if (!keyed::read_reply(json, nullptr, lists)) return nullptr;
  const auto rights = rights_by_group(groups);
  auto out = std::make_shared<SignedFacts>();
  // A text without a stamp (written before texts had one) reads as version
  // 0 made at the epoch: never current.
  if (stamps.size() == 1) out->stamp = {stamps.front().Version, stamps.front().Made};
  for (auto& a : accounts) {
    const auto group = rights.find(ComparableName(a.Group));
    // An account whose group is missing still gets an entry, with kNoRights: find knows the
    // account, but it may do nothing.
    out->facts.accounts[ComparableName(a.Username)] = {
        group == rights.end() ? kNoRights : group->second, std::move(a.Fingerprint)};
  }
  return out;
}

namespace {

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  // Counts the bytes that do not continue a character (10xxxxxx in UTF-8). "né" is 6E C3 A9: A9 &
  // C0 is 80 and is skipped, so three bytes count as 2.
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool LongEnoughPassword(std::string_view password) { return characters(password) >= 10; }

std::vector<helpers::FieldFault> AsFieldFaults(const std::vector<SaveFault>& faults) {
  std::vector<helpers::FieldFault> out;
  for (const auto& f : faults) out.push_back({f.field, f.tag, f.message});
  return out;
}

std::vector<SaveFault> AdminSaveFaults(const Controller_adminsave& req, std::string_view caller) {
  std::vector<SaveFault> out;
  const bool creation = req.Sdata == "New";
  // On an update an empty password skips the length check; on a creation it has 0 characters and
  // is refused.
  if ((creation || !req.Password.empty()) && !LongEnoughPassword(req.Password)) {
    out.push_back({"Password", "min", "a password has at least 10 characters"});
  }
  if (!creation && ComparableName(req.Username) == ComparableName(caller) &&
      !IsActive(req.Status)) {
    out.push_back({"Status", "self", "an administrator cannot disable their own account"});
  }
  return out;
}

std::vector<SaveFault> RuleSaveFaults(const Controller_adminrulesave& req) {
  // Tests whether the text can be read, not what it gives: an empty text parses to no rights and
  // passes.
  if (ParseRules(req.Rule)) return {};
  return {{"Rule", "rules",
           "each line of a rule is one of " + RightsText(kEveryRight) +
               " or *, or a note starting with #"}};
}

namespace {

// The account `username` names in `rows`, or null.
const AccessAccountRow* account_named(const AccessRows& rows, std::string_view username) {
  const std::string wanted = ComparableName(username);
  for (const auto& a : rows.accounts) {
    if (ComparableName(a.Username) == wanted) return &a;
  }
  return nullptr;
}

// What `caller` may grant: their active account's group's rights.
Rights caller_rights(const AccessRows& rows, std::string_view caller) {
  const auto* account = account_named(rows, caller);
  // An unknown or disabled caller holds nothing, so the Now checks refuse them every save that
  // involves a right.
  if (account == nullptr || !IsActive(account->Status)) return kNoRights;
  return GroupRights(rows, account->Group);
}

// The keys of `wanted` that `held` lacks, as a text.
std::string lacking(Rights held, Rights wanted) {
  // Keeps the bits of `wanted` that `held` has not. Held 5 (day, admins) against wanted 7 (day,
  // night, admins) leaves 7 & ~5 = 2, "night". The cast is needed because ~ works on int, which
  // braces would not narrow.
  return RightsText(Rights{static_cast<std::uint8_t>(wanted.bits & ~held.bits)});
}

// The save's last check: an active administrator stays.
void keep_an_administrator(const AccessRows& rows, AccessRows after, std::vector<SaveFault>& faults,
                           std::string_view field) {
  if (!faults.empty()) return;
  // Refuses only the step from some administrators to none. Where there are none already, the save
  // passes, or this check would block every save until one existed.
  if (ActiveAdministrators(rows) > 0 && ActiveAdministrators(after) == 0) {
    faults.push_back(
        {field, "admins", "the save would leave no active account in a group that allows admins"});
  }
}

}  // namespace

std::vector<SaveFault> AdminSaveFaultsNow(const AccessRows& rows, std::string_view caller,
                                          const Controller_adminsave& req) {
  std::vector<SaveFault> out;
  const Rights held = caller_rights(rows, caller);
  const auto* account = req.Sdata == "New" ? nullptr : account_named(rows, req.Username);
  const Rights now = account ? GroupRights(rows, account->Group) : kNoRights;
  // In an account's save `Rule` is the id of a group, not a rule text, so it is looked up in the
  // rows.
  const Rights wanted = GroupRights(rows, req.Rule);
  // `account` is not null inside this branch: without an account `now` is kNoRights, which any
  // `held` covers. With the else below, at most one grant fault is reported.
  if (!held.covers(now)) {
    out.push_back({"Rule", "grant",
                   "the account is in the group " + base::json::quote(account->Group) +
                       ", which allows " + lacking(held, now) + ": rights you do not hold"});
  } else if (!held.covers(wanted)) {
    out.push_back({"Rule", "grant",
                   "the group " + base::json::quote(req.Rule) + " allows " + lacking(held, wanted) +
                       ": rights you do not hold"});
  }
  // Works on a copy, so that `rows` still shows the state before the save for the comparison that
  // follows.
  AccessRows after = rows;
  ApplyAdminSave(after, req);
  keep_an_administrator(rows, std::move(after), out,
                        IsActive(req.Status) || req.Sdata == "New" ? "Rule" : "Status");
  return out;
}

std::vector<SaveFault> RuleSaveFaultsNow(const AccessRows& rows, std::string_view caller,
                                         const Controller_adminrulesave& req) {
  std::vector<SaveFault> out;
  const Rights held = caller_rights(rows, caller);
  if (req.Sdata != "New") {
    const Rights now = GroupRights(rows, req.Idadmin);
    const auto* account = account_named(rows, caller);
    // Whoever lacks a key cannot edit their own group at all, not even to take a key away from it.
    const bool own = account && ComparableName(account->Group) == ComparableName(req.Idadmin);
    if (!held.covers(now)) {
      out.push_back({"Idadmin", "grant",
                     "the group allows " + lacking(held, now) + ": rights you do not hold"});
    } else if (own && held != kEveryRight) {
      out.push_back({"Idadmin", "grant",
                     "only a holder of every right (*) may change the rules of their own group"});
    }
  }
  // An unreadable text reads as no rights and raises no grant fault here; RuleSaveFaults is the
  // check that reports it.
  const Rights wanted = ReadRules(req.Rule);
  // Not an else: a save can report both `Idadmin` and `Rule`, one for the group as it is and one
  // for the new text.
  if (!held.covers(wanted)) {
    out.push_back(
        {"Rule", "grant", "the rule gives " + lacking(held, wanted) + ": rights you do not hold"});
  }
  AccessRows after = rows;
  ApplyRuleSave(after, req);
  keep_an_administrator(rows, std::move(after), out, "Rule");
  return out;
}

void ApplyAdminSave(AccessRows& rows, const Controller_adminsave& req) {
  if (req.Sdata == "New") {
    // A new account counts as active whatever req.Status holds. Its digest stays empty, which the
    // checks on these rows do not read.
    rows.accounts.push_back(
        {.Username = req.Username, .Digest = {}, .Group = req.Rule, .Status = "Y"});
    return;
  }
  const std::string name = ComparableName(req.Username);
  for (auto& a : rows.accounts) {
    if (ComparableName(a.Username) != name) continue;
    a.Group = req.Rule;
    a.Status = req.Status;
  }
}

void ApplyRuleSave(AccessRows& rows, const Controller_adminrulesave& req) {
  const std::string group = ComparableName(req.Idadmin);
  for (auto& g : rows.groups) {
    if (ComparableName(g.Group) == group) {
      // A creation of a group that exists changes nothing.
      if (req.Sdata != "New") g.Rules = req.Rule;
      return;
    }
  }
  // An update that names no existing group leaves the rows as they were.
  if (req.Sdata == "New") rows.groups.push_back({req.Idadmin, req.Rule});
}

}  // namespace entities
