// Request records of the sign-in routes with their JSON keys and rules.
#pragma once

#include <array>
#include <string>

#include "web/body.hpp"

namespace entities {

// Body of /api/login; every field is required.
struct Login {
  std::string Username;
  std::string Password;
  std::string Ipaddress;
  std::string Timezone;
};

inline std::array<web::Field, 4> fields(Login& r) {
  return {{
      {"username", "Username", &r.Username, nullptr, true},
      {"password", "Password", &r.Password, nullptr, true},
      {"ipaddress", "Ipaddress", &r.Ipaddress, nullptr, true},
      {"timezone", "Timezone", &r.Timezone, nullptr, true},
  }};
}

// Body of /api/valid; nothing is required.
struct Home {
  std::string Page;
};

inline std::array<web::Field, 1> fields(Home& r) {
  return {{{"page", "Page", &r.Page, nullptr, false}}};
}

}  // namespace entities
