#include "entities/admin-entities.hpp"

#include <cctype>

#include "base/json.hpp"
#include "configs/keymap.hpp"
#include "entities/cached-reader.hpp"

namespace entities {

std::array<web::Field, 1> fields(Controller_admindetail& r) {
  return {{
      {.key = "admin_username", .name = "Username", .text = &r.Username, .required = true},
  }};
}

std::string UsernameFault(std::string_view name) {
  if (name.empty()) return "the name is empty";
  const auto& table = configs::ActiveKeymap();
  for (unsigned char b : name) {
    if (table.alphabet_pos[b] < 0) {
      std::string marks;
      for (unsigned char a : table.alphabet) {
        if (std::ispunct(a)) marks.push_back(static_cast<char>(a));
      }
      return "the name holds a character outside the cipher alphabet (letters, digits, the "
             "space and " +
             marks + " are allowed)";
    }
  }
  if (name.find("==") != std::string_view::npos) return "the name holds \"==\"";
  if (name.back() == '=') return "the name ends in \"=\"";
  return {};
}

std::array<web::Field, 7> fields(Controller_adminsave& r) {
  return {{
      {.key = "sdata", .name = "Sdata", .text = &r.Sdata, .required = true},
      {.key = "page", .name = "Page", .text = &r.Page, .required = true},
      {.key = "admin_username",
       .name = "Username",
       .text = &r.Username,
       .required = true,
       // Fields are filled before any rule runs, so Sdata is known here.
       .valid =
           [&r](std::string_view name) { return r.Sdata != "New" || UsernameFault(name).empty(); }},
      {.key = "admin_password", .name = "Password", .text = &r.Password},
      {.key = "admin_nama", .name = "Nama", .text = &r.Nama, .required = true},
      {.key = "admin_rule", .name = "Rule", .text = &r.Rule, .required = true},
      {.key = "admin_status", .name = "Status", .text = &r.Status, .required = true},
  }};
}

namespace {

// The eight texts of an account of the list, whichever record holds them.
void write_admin(base::json::Writer& w, std::string_view username, std::string_view nama,
                 std::string_view rule, std::string_view joindate, std::string_view timezone,
                 std::string_view lastlogin, std::string_view ipaddress, std::string_view status) {
  w.begin_object();
  w.key("admin_username");
  w.string(username);
  w.key("admin_nama");
  w.string(nama);
  w.key("admin_rule");
  w.string(rule);
  w.key("admin_joindate");
  w.string(joindate);
  w.key("admin_timezone");
  w.string(timezone);
  w.key("admin_lastlogin");
  w.string(lastlogin);
  w.key("admin_lastipaddres");
  w.string(ipaddress);
  w.key("admin_status");
  w.string(status);
  w.end_object();
}

void write_rule(base::json::Writer& w, std::string_view idrule) {
  w.begin_object();
  w.key("adminrule_idruleadmin");
  w.string(idrule);
  w.end_object();
}

// Lists are written element by element; no element gives null.
template <typename T, typename Write>
std::string encode_list(const std::vector<T>& list, Write&& write) {
  if (list.empty()) return "null";
  base::json::Writer w;
  w.out.reserve(list.size() * 256);
  w.begin_array();
  for (const auto& item : list) write(w, item);
  w.end_array();
  return std::move(w.out);
}

}  // namespace

std::string encode(const std::vector<Model_admin>& list) {
  return encode_list(list, [](base::json::Writer& w, const Model_admin& a) {
    write_admin(w, a.Username, a.Nama, a.Rule, a.Joindate, a.Timezone, a.Lastlogin, a.LastIpaddress,
                a.Status);
  });
}

std::string encode(const std::vector<Responseredis_adminhome>& list) {
  return encode_list(list, [](base::json::Writer& w, const Responseredis_adminhome& a) {
    write_admin(w, a.Admin_username, a.Admin_nama, a.Admin_rule, a.Admin_joindate, a.Admin_timezone,
                a.Admin_lastlogin, a.Admin_lastipaddres, a.Admin_status);
  });
}

std::string encode(const std::vector<Model_adminrule>& list) {
  return encode_list(
      list, [](base::json::Writer& w, const Model_adminrule& r) { write_rule(w, r.Idrule); });
}

std::string encode(const std::vector<Responseredis_adminrule>& list) {
  return encode_list(list, [](base::json::Writer& w, const Responseredis_adminrule& r) {
    write_rule(w, r.Adminrule_idrule);
  });
}

std::string encode(const std::vector<Model_adminsave>& list) {
  return encode_list(list, [](base::json::Writer& w, const Model_adminsave& a) {
    w.begin_object();
    w.key("admin_username");
    w.string(a.Username);
    w.key("admin_nama");
    w.string(a.Nama);
    w.key("admin_rule");
    w.string(a.Rule);
    w.key("admin_status");
    w.string(a.Status);
    w.key("admin_create");
    w.string(a.Create);
    w.key("admin_update");
    w.string(a.Update);
    w.end_object();
  });
}

Adminhome_cached read_adminhome_cache(std::string_view cached) {
  Adminhome_cached out;
  cached::read_object(cached, [&](simdjson::ondemand::object& top) {
    cached::for_each_object(top, "record", [&](simdjson::ondemand::object* o) {
      auto& a = out.record.emplace_back();
      if (o == nullptr) return;
      a.Admin_username = cached::text(*o, "admin_username");
      a.Admin_nama = cached::text(*o, "admin_nama");
      a.Admin_rule = cached::text(*o, "admin_rule");
      a.Admin_joindate = cached::text(*o, "admin_joindate");
      a.Admin_timezone = cached::text(*o, "admin_timezone");
      a.Admin_lastlogin = cached::text(*o, "admin_lastlogin");
      a.Admin_lastipaddres = cached::text(*o, "admin_lastipaddres");
      a.Admin_status = cached::text(*o, "admin_status");
    });
    cached::for_each_object(top, "listruleadmin", [&](simdjson::ondemand::object* o) {
      auto& r = out.listruleadmin.emplace_back();
      if (o != nullptr) r.Adminrule_idrule = cached::text(*o, "adminrule_idruleadmin");
    });
  });
  return out;
}

}  // namespace entities
