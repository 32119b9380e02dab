// Administrator accounts: the request records of the detail and save routes,
// the records of the administrator list (from the database and from the
// cache) and of the detail, with their JSON keys.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "web/body.hpp"

namespace entities {

// One account of the list, read from tbl_admin.
struct Model_admin {
  std::string Username;       // admin_username
  std::string Nama;           // admin_nama
  std::string Rule;           // admin_rule
  std::string Joindate;       // admin_joindate
  std::string Timezone;       // admin_timezone
  std::string Lastlogin;      // admin_lastlogin
  std::string LastIpaddress;  // admin_lastipaddres
  std::string Status;         // admin_status
};

// The same account rebuilt from the cached list.
struct Responseredis_adminhome {
  std::string Admin_username;
  std::string Admin_nama;
  std::string Admin_rule;
  std::string Admin_joindate;
  std::string Admin_timezone;
  std::string Admin_lastlogin;
  std::string Admin_lastipaddres;
  std::string Admin_status;
};

// A rule group reference of the list (adminrule_idruleadmin).
struct Model_adminrule {
  std::string Idrule;
};
struct Responseredis_adminrule {
  std::string Adminrule_idrule;
};

// The one record of the detail route.
struct Model_adminsave {
  std::string Username;  // admin_username
  std::string Nama;      // admin_nama
  std::string Rule;      // admin_rule
  std::string Status;    // admin_status
  std::string Create;    // admin_create
  std::string Update;    // admin_update
};

// Body of /api/detailadmin.
struct Controller_admindetail {
  std::string Username;
};
std::array<web::Field, 1> fields(Controller_admindetail& r);

// Why `name` cannot be an account's user name; empty when it can. The token
// carries the name through the identity cipher, so every byte must be in its
// alphabet; and the identity is read back up to its first "==", so a name
// holding "==" or ending in "=" would be recorded as a shorter one.
std::string UsernameFault(std::string_view name);

// Body of /api/saveadmin. A new account's user name must pass UsernameFault;
// an update only names an existing row, so any name is taken there.
struct Controller_adminsave {
  std::string Sdata;
  std::string Page;
  std::string Username;
  std::string Password;
  std::string Nama;
  std::string Rule;
  std::string Status;
};
std::array<web::Field, 7> fields(Controller_adminsave& r);

// Encoded JSON lists in field order; a list without elements is null.
std::string encode(const std::vector<Model_admin>& list);
std::string encode(const std::vector<Responseredis_adminhome>& list);
std::string encode(const std::vector<Model_adminrule>& list);
std::string encode(const std::vector<Responseredis_adminrule>& list);
std::string encode(const std::vector<Model_adminsave>& list);

// The administrator list rebuilt from its cached reply, read key by key. A
// missing key or a value that is not a string gives the empty text; a missing
// or non-array `record` or `listruleadmin` gives an empty list.
struct Adminhome_cached {
  std::vector<Responseredis_adminhome> record;
  std::vector<Responseredis_adminrule> listruleadmin;
};
Adminhome_cached read_adminhome_cache(std::string_view cached);

}  // namespace entities
