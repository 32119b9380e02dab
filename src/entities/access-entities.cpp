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

inline constexpr auto kCachedAccountKeys = texts_under<CachedAccount>(
    std::array<std::string_view, 3>{"username", "group", "fingerprint"},
    {&CachedAccount::Username, &CachedAccount::Group, &CachedAccount::Fingerprint});
inline constexpr auto kCachedGroupKeys = texts_under<CachedGroup>(
    std::array<std::string_view, 2>{"group", "rules"}, {&CachedGroup::Group, &CachedGroup::Rules});

// base64url of an HMAC-SHA256: 43 characters.
constexpr std::size_t kMacLength = 43;

std::string mac_of(std::string_view key, std::string_view json) {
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
    if (!exists && std::find(missing.begin(), missing.end(), named) == missing.end()) {
      missing.push_back(named);
    }
  }
  out.insert(out.end(), missing.begin(), missing.end());
  return out;
}

const AccessFacts::Account* AccessFacts::find(std::string_view username) const {
  const auto it = accounts.find(ComparableName(username));
  return it == accounts.end() ? nullptr : &it->second;
}

std::string EncodeAccessFacts(const AccessRows& rows, std::string_view key) {
  std::vector<CachedAccount> accounts;
  for (const auto& a : rows.accounts) {
    if (!IsActive(a.Status)) continue;
    accounts.push_back({a.Username, a.Group,
                        helpers::PasswordFingerprint(key, ComparableName(a.Username), a.Digest)});
  }
  std::vector<CachedGroup> groups;
  for (const auto& g : rows.groups) groups.push_back({g.Group, g.Rules});
  std::string json = "{\"accounts\":" + encode_list(accounts, kCachedAccountKeys, 64) +
                     ",\"groups\":" + encode_list(groups, kCachedGroupKeys, 64) + "}";
  return mac_of(key, json) + json;
}

std::shared_ptr<const AccessFacts> ReadAccessFacts(std::string_view text, std::string_view key) {
  if (text.size() <= kMacLength) return nullptr;
  const std::string_view mac = text.substr(0, kMacLength);
  const std::string_view json = text.substr(kMacLength);
  const std::string expected = mac_of(key, json);
  if (expected.size() != kMacLength ||
      CRYPTO_memcmp(expected.data(), mac.data(), kMacLength) != 0) {
    return nullptr;
  }
  std::vector<CachedAccount> accounts;
  std::vector<CachedGroup> groups;
  const keyed::ListInto lists[] = {list_into("accounts", accounts, kCachedAccountKeys),
                                   list_into("groups", groups, kCachedGroupKeys)};
  if (!keyed::read_reply(json, nullptr, lists)) return nullptr;
  const auto rights = rights_by_group(groups);
  auto facts = std::make_shared<AccessFacts>();
  for (auto& a : accounts) {
    const auto group = rights.find(ComparableName(a.Group));
    facts->accounts[ComparableName(a.Username)] = {
        group == rights.end() ? kNoRights : group->second, std::move(a.Fingerprint)};
  }
  return facts;
}

namespace {

std::size_t characters(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace

bool LongEnoughPassword(std::string_view password) { return characters(password) >= 10; }

std::vector<SaveFault> AdminSaveFaults(const Controller_adminsave& req, std::string_view caller) {
  std::vector<SaveFault> out;
  const bool creation = req.Sdata == "New";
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
  if (req.Sdata == "New" || ParseRules(req.Rule)) return {};
  return {{"Rule", "rules",
           "each line of a rule is one of day, night, admins, rules, generate or *, or a note "
           "starting with #"}};
}

SaveFault NoAdministratorLeft(std::string_view field) {
  return {field, "admins", "the save would leave no active account in a group that allows admins"};
}

void ApplyAdminSave(AccessRows& rows, const Controller_adminsave& req) {
  if (req.Sdata == "New") {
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
  if (req.Sdata == "New") return;  // a new group starts with no rules
  const std::string group = ComparableName(req.Idadmin);
  for (auto& g : rows.groups) {
    if (ComparableName(g.Group) == group) g.Rules = req.Rule;
  }
}

}  // namespace entities
