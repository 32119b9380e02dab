// Administrator rule groups: the request record of the save route and the
// records of the rule group list (from the database and from the cache).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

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

// Encoded JSON lists in field order; a list without elements is null.
std::string encode(const std::vector<Model_adminruleall>& list);
std::string encode(const std::vector<Responseredis_adminruleall>& list);

// The groups rebuilt from the cached list's `record`, read key by key: a
// missing key or a non-string value gives the empty text; a missing or
// non-array `record` gives an empty list.
std::vector<Responseredis_adminruleall> read_adminrule_cache(std::string_view cached);

}  // namespace entities
