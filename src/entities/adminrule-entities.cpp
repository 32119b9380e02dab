/*
 * Ties the rule group save body to its four fields, all required but the rule text, and rebuilds
 * the cached group list.
 */
#include "entities/adminrule-entities.hpp"

namespace entities {

std::array<web::Field, 4> fields(Controller_adminrulesave& r) {
  return {{
      {.key = "sdata", .name = "Sdata", .text = &r.Sdata, .required = true},
      {.key = "page", .name = "Page", .text = &r.Page, .required = true},
      {.key = "adminrule_idadmin", .name = "Idadmin", .text = &r.Idadmin, .required = true},
      {.key = "adminrule_rule", .name = "Rule", .text = &r.Rule},
  }};
}

std::vector<Responseredis_adminruleall> read_adminrule_cache(std::string_view cached) {
  std::vector<Responseredis_adminruleall> out;
  const keyed::ListInto lists[] = {list_into("record", out, kCachedAdminRuleAllKeys)};
  // Groups added before a failure are dropped, so callers never get a partial list.
  if (!keyed::read_reply(cached, nullptr, lists)) return {};
  return out;
}

}  // namespace entities
