/*
 * Binds the administrator request bodies to their field rules and rebuilds the cached
 * administrator list. Each `fields` table points into the record passed in, so that record must
 * outlive the table. The save table passes a new account's name to UsernameFault and takes an
 * empty text as approval.
 */
#include "entities/admin-entities.hpp"

#include <cctype>

#include "configs/keymap.hpp"

namespace entities {

std::array<web::Field, 1> fields(Controller_admindetail& r) {
  return {{
      {.key = "admin_username", .name = "Username", .text = &r.Username, .required = true},
  }};
}

std::string UsernameFault(std::string_view name, const configs::Keymap& table) {
  if (name.empty()) return "the name is empty";
  // Bytes are taken as unsigned so that 0x80 and above index the table at 128 to 255, not below
  // zero.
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
  // With "ab=" followed by "==", the first "==" starts at index 2 and only "ab" is read back.
  if (name.back() == '=') return "the name ends in \"=\"";
  return {};
}

std::array<web::Field, 7> fields(Controller_adminsave& r, const configs::Keymap& table) {
  return {{
      {.key = "sdata", .name = "Sdata", .text = &r.Sdata, .required = true},
      {.key = "page", .name = "Page", .text = &r.Page, .required = true},
      {.key = "admin_username",
       .name = "Username",
       .text = &r.Username,
       .required = true,
       // Fields are filled before any rule runs, so Sdata is known here.
       .valid =
           [&r, &table](std::string_view name) {
             return r.Sdata != "New" || UsernameFault(name, table).empty();
           }},
      {.key = "admin_password", .name = "Password", .text = &r.Password},
      {.key = "admin_nama", .name = "Nama", .text = &r.Nama, .required = true},
      {.key = "admin_rule", .name = "Rule", .text = &r.Rule, .required = true},
      {.key = "admin_status", .name = "Status", .text = &r.Status, .required = true},
  }};
}

Adminhome_cached read_adminhome_cache(std::string_view cached) {
  Adminhome_cached out;
  const keyed::ListInto lists[] = {
      list_into("record", out.record, kCachedAdminKeys),
      list_into("listruleadmin", out.listruleadmin, kCachedAdminRuleKeys),
  };
  // A failure can come after records were added, so a fresh empty value is returned, not the
  // partly filled `out`.
  if (!keyed::read_reply(cached, nullptr, lists)) return {};
  return out;
}

}  // namespace entities
