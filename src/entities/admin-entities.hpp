// Administrator accounts: the request records of the detail and save routes,
// the records of the administrator list (from the database and from the
// cache) and of the detail, with their JSON keys.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "configs/keymap.hpp"
#include "entities/record-keys.hpp"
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
std::string UsernameFault(std::string_view name, const configs::Keymap& table);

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
std::array<web::Field, 7> fields(Controller_adminsave& r, const configs::Keymap& table);

// Key tables: an account of the list and a rule group reference, the same
// JSON keys whether read from the database or rebuilt from the cache.
inline constexpr std::array<std::string_view, 8> kAdminJson = {
    "admin_username", "admin_nama",      "admin_rule",         "admin_joindate",
    "admin_timezone", "admin_lastlogin", "admin_lastipaddres", "admin_status"};
inline constexpr auto kModelAdminKeys = texts_under<Model_admin>(
    kAdminJson, {&Model_admin::Username, &Model_admin::Nama, &Model_admin::Rule,
                 &Model_admin::Joindate, &Model_admin::Timezone, &Model_admin::Lastlogin,
                 &Model_admin::LastIpaddress, &Model_admin::Status});
inline constexpr auto kCachedAdminKeys = texts_under<Responseredis_adminhome>(
    kAdminJson,
    {&Responseredis_adminhome::Admin_username, &Responseredis_adminhome::Admin_nama,
     &Responseredis_adminhome::Admin_rule, &Responseredis_adminhome::Admin_joindate,
     &Responseredis_adminhome::Admin_timezone, &Responseredis_adminhome::Admin_lastlogin,
     &Responseredis_adminhome::Admin_lastipaddres, &Responseredis_adminhome::Admin_status});
inline constexpr std::array<std::string_view, 1> kAdminRuleJson = {"adminrule_idruleadmin"};
inline constexpr auto kModelAdminRuleKeys =
    texts_under<Model_adminrule>(kAdminRuleJson, {&Model_adminrule::Idrule});
inline constexpr auto kCachedAdminRuleKeys = texts_under<Responseredis_adminrule>(
    kAdminRuleJson, {&Responseredis_adminrule::Adminrule_idrule});
inline constexpr std::array<std::string_view, 6> kAdminDetailJson = {
    "admin_username", "admin_nama", "admin_rule", "admin_status", "admin_create", "admin_update"};
inline constexpr auto kAdminDetailKeys = texts_under<Model_adminsave>(
    kAdminDetailJson,
    {&Model_adminsave::Username, &Model_adminsave::Nama, &Model_adminsave::Rule,
     &Model_adminsave::Status, &Model_adminsave::Create, &Model_adminsave::Update});

// Encoded JSON lists in key order; a list without elements is null.
inline std::string encode(const std::vector<Model_admin>& list) {
  return encode_list(list, kModelAdminKeys);
}
inline std::string encode(const std::vector<Responseredis_adminhome>& list) {
  return encode_list(list, kCachedAdminKeys);
}
inline std::string encode(const std::vector<Model_adminrule>& list) {
  return encode_list(list, kModelAdminRuleKeys, 40);
}
inline std::string encode(const std::vector<Responseredis_adminrule>& list) {
  return encode_list(list, kCachedAdminRuleKeys, 40);
}
inline std::string encode(const std::vector<Model_adminsave>& list) {
  return encode_list(list, kAdminDetailKeys);
}

// The administrator list rebuilt from its cached reply, read key by key (see
// keyed::read_reply): a missing key or a value that is not a string gives the
// empty text; a missing or non-array `record` or `listruleadmin` gives an
// empty list; text that is not one JSON object gives two empty lists.
struct Adminhome_cached {
  std::vector<Responseredis_adminhome> record;
  std::vector<Responseredis_adminrule> listruleadmin;
};
Adminhome_cached read_adminhome_cache(std::string_view cached);

}  // namespace entities
