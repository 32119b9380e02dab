// Administrator rule groups: the request record of the save route and the
// records of the rule group list (from the database and from the cache).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "entities/record-keys.hpp"
#include "web/body.hpp"

namespace entities {

// One group, read from tbl_admingroup.
struct Model_adminruleall {
  std::string Idadmin;         // adminrule_idadmin
  std::string Ruleadmingroup;  // adminrule_rule
};

// The same group rebuilt from the cached list.
struct Responseredis_adminruleall {
  std::string Adminrule_idadmin;
  std::string Adminrule_rule;
};

// Body of /api/saveadminrule.
struct Controller_adminrulesave {
  std::string Sdata;
  std::string Page;
  std::string Idadmin;
  std::string Rule;
};
std::array<web::Field, 4> fields(Controller_adminrulesave& r);

// Key table of a group, the same JSON keys from the database or the cache.
inline constexpr std::array<std::string_view, 2> kAdminRuleAllJson = {"adminrule_idadmin",
                                                                      "adminrule_rule"};
inline constexpr auto kModelAdminRuleAllKeys = texts_under<Model_adminruleall>(
    kAdminRuleAllJson, {&Model_adminruleall::Idadmin, &Model_adminruleall::Ruleadmingroup});
inline constexpr auto kCachedAdminRuleAllKeys = texts_under<Responseredis_adminruleall>(
    kAdminRuleAllJson,
    {&Responseredis_adminruleall::Adminrule_idadmin, &Responseredis_adminruleall::Adminrule_rule});

// Encoded JSON lists in key order; a list without elements is null.
inline std::string encode(const std::vector<Model_adminruleall>& list) {
  return encode_list(list, kModelAdminRuleAllKeys, 96);
}
inline std::string encode(const std::vector<Responseredis_adminruleall>& list) {
  return encode_list(list, kCachedAdminRuleAllKeys, 96);
}

// The groups rebuilt from the cached list's `record`, read key by key (see
// keyed::read_reply): a missing key or a non-string value gives the empty
// text; a missing or non-array `record`, or text that is not one JSON
// object, gives an empty list.
std::vector<Responseredis_adminruleall> read_adminrule_cache(std::string_view cached);

}  // namespace entities
