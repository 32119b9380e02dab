// vexo4d-admin: account tasks that cannot go through the API, such as the
// first administrator (the API needs a token, which needs an account), or a
// group whose rules lock everyone out.
//
//   vexo4d-admin create-admin NAME [GROUP]
//   vexo4d-admin set-rules GROUP TEXT
//
// Settings come from the environment and from .env in the working directory,
// as for the server. The password is read from VEXO4D_ADMIN_PASSWORD when it
// is set, else as one line from standard input; never from the command line.
// Both commands delete the cached texts they change (the lists and the access
// facts), so that servers sharing the store see the change at once.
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
#include "entities/access-entities.hpp"
#include "entities/access-rules.hpp"
#include "entities/admin-entities.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/clock.hpp"
#include "helpers/hpassword.hpp"
#include "middleware/access.hpp"
#include "routers/runtime.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

int usage() {
  std::cerr << "usage: vexo4d-admin create-admin NAME [GROUP]\n"
               "       vexo4d-admin set-rules GROUP TEXT\n"
               "  create-admin: the password is read from VEXO4D_ADMIN_PASSWORD, or else as\n"
               "  one line from standard input. GROUP defaults to \"superadmin\"; a group it\n"
               "  creates allows everything (rule \"*\").\n"
               "  set-rules: TEXT holds one key per line out of day, night, admins, rules,\n"
               "  generate, or \"*\" for all; lines starting with \"#\" are notes. The group\n"
               "  is created when it does not exist.\n";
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

// The cached texts that name accounts or groups go, with new generations, so
// that no server keeps serving them. A store out of reach keeps them at most
// for their expiry (the group list has none: the next save deletes it).
void forget_cached() {
  for (const auto& list :
       {redis::ListKeys{entities::kKeyListAdmin, entities::kGenListAdmin},
        redis::ListKeys{entities::kKeyListAdminRule, entities::kGenListAdminRule},
        redis::ListKeys{entities::kKeyAccess, entities::kGenAccess}}) {
    redis::DeleteList(list);
  }
}

int create_admin(const middleware::AccessSettings& access, const std::string& name,
                 const std::string& group) {
  if (const auto fault = entities::UsernameFault(name); !fault.empty()) return refuse(fault);
  if (group.empty()) return refuse("the group is empty");
  const std::string password = read_password();
  if (password.empty()) return refuse("the password is empty");
  if (access.enforce && !entities::LongEnoughPassword(password)) {
    return refuse("the password is shorter than 10 characters");
  }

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

  // The account's rule group, unless it is there already; a group made here
  // for the first administrator allows everything.
  if (db::query("SELECT idadmin FROM tbl_admingroup WHERE idadmin = ? LIMIT 1", {group}).empty()) {
    // A duplicate is fine.
    db::exec("INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES (?, '*')", {group});
  }
  forget_cached();
  std::cout << "created administrator \"" << name << "\" in group \"" << group << "\"\n";
  return 0;
}

int set_rules(const std::string& group, const std::string& text) {
  if (group.empty()) return refuse("the group is empty");
  const auto rights = entities::ParseRules(text);
  if (!rights) {
    return refuse(
        "the rules cannot be read: each line is one of day, night, admins, rules, "
        "generate or *, or a note starting with #");
  }
  const store::Opened stores = store::Open();
  if (!stores.store) {
    std::cerr << "fatal error: " << stores.fault << '\n';
    return 2;
  }
  db::exec(
      "INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES (?, ?)"
      " ON DUPLICATE KEY UPDATE ruleadmingroup = VALUES(ruleadmingroup)",
      {group, text});
  forget_cached();
  std::cout << "group \"" << group << "\" now allows " << entities::RightsText(*rights) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const bool create = command == "create-admin" && argc >= 3 && argc <= 4;
  const bool rules = command == "set-rules" && argc == 4;
  if (!create && !rules) return usage();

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
  middleware::AccessSettings access;
  if (const std::string fault = middleware::ReadAccessSettings(access); !fault.empty()) {
    std::cerr << fault << '\n';
    return kUsage;
  }
  // The user name is checked against the table in use.
  const routers::Runtime owner(std::move(*keymap.keymap));
  try {
    if (rules) return set_rules(argv[2], argv[3]);
    return create_admin(access, argv[2], argc == 4 ? argv[3] : "superadmin");
  } catch (const base::Abort& a) {
    return refuse("database: " + a.text);
  }
}
