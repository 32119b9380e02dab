// vexo4d-admin: account tasks that cannot go through the API, such as the
// first administrator (the API needs a token, which needs an account).
//
//   vexo4d-admin create-admin NAME [GROUP]
//
// Settings come from the environment and from .env in the working directory,
// as for the server. The password is read from VEXO4D_ADMIN_PASSWORD when it
// is set, else as one line from standard input; never from the command line.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "configs/keymap.hpp"
#include "entities/admin-entities.hpp"
#include "helpers/clock.hpp"
#include "helpers/hpassword.hpp"
#include "routers/runtime.hpp"
#include "store/db.hpp"
#include "store/runtime.hpp"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

int usage() {
  std::cerr << "usage: vexo4d-admin create-admin NAME [GROUP]\n"
               "  The password is read from VEXO4D_ADMIN_PASSWORD, or else as one line\n"
               "  from standard input. GROUP defaults to \"superadmin\".\n";
  return kUsage;
}

int refuse(std::string_view why) {
  std::cerr << "vexo4d-admin: " << why << '\n';
  return kRefused;
}

std::string read_password() {
  if (const char* p = std::getenv("VEXO4D_ADMIN_PASSWORD")) return p;
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int create_admin(const std::string& name, const std::string& group) {
  if (const auto fault = entities::UsernameFault(name); !fault.empty()) return refuse(fault);
  if (group.empty()) return refuse("the group is empty");
  const std::string password = read_password();
  if (password.empty()) return refuse("the password is empty");

  const store::Opened stores = store::Open();
  if (!stores.store) {
    std::cerr << "fatal error: " << stores.fault << '\n';
    return 2;
  }
  if (!db::query("SELECT username FROM tbl_admin WHERE username = ? LIMIT 1", {name}).empty()) {
    return refuse("an account named \"" + name + "\" exists already");
  }
  const std::string now = helpers::Now().datetime;
  const auto written = db::exec(
      "INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin, joindate, "
      "createadmin, createdateadmin) VALUES (?, ?, ?, ?, 'Y', ?, 'system', ?)",
      {name, helpers::HashPasswordMD5(password), group, name, now, now});
  if (written.duplicate) return refuse("an account named \"" + name + "\" exists already");
  if (written.affected == 0) return refuse("the account was not stored");

  // The account's rule group, unless it is there already.
  if (db::query("SELECT idadmin FROM tbl_admingroup WHERE idadmin = ? LIMIT 1", {group}).empty()) {
    db::exec("INSERT INTO tbl_admingroup (idadmin) VALUES (?)", {group});  // a duplicate is fine
  }
  std::cout << "created administrator \"" << name << "\" in group \"" << group << "\"\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command != "create-admin" || argc < 3 || argc > 4) return usage();

  // .env, when present, fills what the environment lacks, as for the server.
  // .env that is there but cannot be read (or whose presence cannot be told)
  // is refused as the server refuses it.
  std::error_code absent;
  if ((std::filesystem::exists(".env", absent) || absent) && !base::load_env_file(".env")) {
    std::cerr << "Failed to load env file\n";
    return kUsage;
  }
  auto keymap = configs::LoadKeymap();
  if (!keymap.keymap) {
    std::cerr << keymap.error << '\n';
    return kUsage;
  }
  // The user name is checked against the table in use.
  const routers::Runtime owner(std::move(*keymap.keymap));
  try {
    return create_admin(argv[2], argc == 4 ? argv[3] : "superadmin");
  } catch (const base::Abort& a) {
    return refuse("database: " + a.text);
  }
}
