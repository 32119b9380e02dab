#include "entities/adminrule-entities.hpp"

#include "base/json.hpp"
#include "entities/cached-reader.hpp"

namespace entities {

std::array<web::Field, 4> fields(Controller_adminrulesave& r) {
  return {{
      {.key = "sdata", .name = "Sdata", .text = &r.Sdata, .required = true},
      {.key = "page", .name = "Page", .text = &r.Page, .required = true},
      {.key = "adminrule_idadmin", .name = "Idadmin", .text = &r.Idadmin, .required = true},
      {.key = "adminrule_rule", .name = "Rule", .text = &r.Rule},
  }};
}

namespace {

void write_group(base::json::Writer& w, std::string_view idadmin, std::string_view rule) {
  w.begin_object();
  w.key("adminrule_idadmin");
  w.string(idadmin);
  w.key("adminrule_rule");
  w.string(rule);
  w.end_object();
}

template <typename T, typename Write>
std::string encode_list(const std::vector<T>& list, Write&& write) {
  if (list.empty()) return "null";
  base::json::Writer w;
  w.out.reserve(list.size() * 96);
  w.begin_array();
  for (const auto& item : list) write(w, item);
  w.end_array();
  return std::move(w.out);
}

}  // namespace

std::string encode(const std::vector<Model_adminruleall>& list) {
  return encode_list(list, [](base::json::Writer& w, const Model_adminruleall& g) {
    write_group(w, g.Idadmin, g.Ruleadmingroup);
  });
}

std::string encode(const std::vector<Responseredis_adminruleall>& list) {
  return encode_list(list, [](base::json::Writer& w, const Responseredis_adminruleall& g) {
    write_group(w, g.Adminrule_idadmin, g.Adminrule_rule);
  });
}

std::vector<Responseredis_adminruleall> read_adminrule_cache(std::string_view cached) {
  std::vector<Responseredis_adminruleall> out;
  cached::read_object(cached, [&](simdjson::ondemand::object& top) {
    cached::for_each_object(top, "record", [&](simdjson::ondemand::object* o) {
      auto& g = out.emplace_back();
      if (o == nullptr) return;
      g.Adminrule_idadmin = cached::text(*o, "adminrule_idadmin");
      g.Adminrule_rule = cached::text(*o, "adminrule_rule");
    });
  });
  return out;
}

}  // namespace entities
