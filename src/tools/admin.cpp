// vexo4d-admin: tasks that cannot go through the API, such as the first
// administrator (the API needs a token, which needs an account), a group whose
// rules lock everyone out, and the checks of the history.
//
//   vexo4d-admin create-admin NAME [GROUP] [--rules TEXT]
//   vexo4d-admin set-rules GROUP TEXT
//   vexo4d-admin verify-history [--expect-head SEQ:HASH]
//   vexo4d-admin history-head
//   vexo4d-admin migrate
//   vexo4d-admin backup DIR
//   vexo4d-admin restore DIR [--expect-head SEQ:HASH]
//
// Settings come from the environment and from .env in the working directory,
// as for the server. The password is read from VEXO4D_ADMIN_PASSWORD when it
// is set, else as one line from standard input; never from the command line.
// Under VEXO4D_ACCESS=enforce the password is stored as argon2id, else as
// MD5, as the server stores it.
// The account commands delete the cached texts they change (the lists and the
// access facts), so that servers sharing the store see the change at once,
// and write through the models the console's saves use, so that the rows,
// their history entries (actor "system") and the access version move alike.
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "configs/keymap.hpp"
#include "entities/access-entities.hpp"
#include "entities/access-rules.hpp"
#include "entities/admin-entities.hpp"
#include "entities/history-entities.hpp"
#include "helpers/clock.hpp"
#include "helpers/password-digest.hpp"
#include "middleware/access.hpp"
#include "models/access-model.hpp"
#include "models/admin-model.hpp"
#include "models/adminrule-model.hpp"
#include "models/cached-lists.hpp"
#include "models/history-model.hpp"
#include "models/schema-model.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "tools/backup.hpp"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

int usage() {
  std::cerr << "usage: vexo4d-admin create-admin NAME [GROUP] [--rules TEXT]\n"
               "       vexo4d-admin set-rules GROUP TEXT\n"
               "       vexo4d-admin verify-history [--expect-head SEQ:HASH]\n"
               "       vexo4d-admin history-head\n"
               "       vexo4d-admin migrate\n"
               "       vexo4d-admin backup DIR\n"
               "       vexo4d-admin restore DIR [--expect-head SEQ:HASH]\n"
               "  create-admin: the password is read from VEXO4D_ADMIN_PASSWORD, or else as\n"
               "  one line from standard input. GROUP defaults to \"superadmin\". An\n"
               "  existing group is used as it is; a group it creates gets the rules TEXT\n"
               "  (as for set-rules), which a new group needs unless this is the first\n"
               "  administrator (no active account yet in a group allowing admins): then\n"
               "  it allows everything (rule \"*\").\n"
               "  set-rules: TEXT holds one key per line out of day, night, admins, rules,\n"
               "  generate, history, withdraw, or \"*\" for all; lines starting with \"#\"\n"
               "  are notes.\n"
               "  The group is created when it does not exist.\n"
               "  verify-history: exits 0 when the history and the rows agree, 1 with each\n"
               "  fault, 2 when it cannot run.\n"
               "  migrate: applies the schema's migrations the database lacks, in order.\n"
               "  backup: a consistent dump of the database and its manifest into DIR (absent\n"
               "  or empty). restore: into an empty database, checked against the manifest.\n";
  return kUsage;
}

// The history's actor for what this command writes, as the rows name it.
constexpr std::string_view kActor = "system";

int refuse(std::string_view why) {
  std::cerr << "vexo4d-admin: " << why << '\n';
  return kRefused;
}

// A store operation that failed.
int database_fault(const store::Fault& fault) { return refuse("database: " + fault.text); }

// The history could not be read: the check could not run.
int unreadable(const store::Fault& fault) {
  std::cerr << "vexo4d-admin: database: " << fault.text << '\n';
  return kUsage;
}

std::string read_password() {
  if (const char* p = std::getenv("VEXO4D_ADMIN_PASSWORD")) return p;
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// What every command starts from: the settings, read once.
struct Start {
  configs::Keymap keymap;
  middleware::AccessSettings access;
  store::Settings store;
  std::string store_fault;  // a bad store setting, reported when the store is needed
};

// The store, for a command that needs it; null, with the fault written, when
// it cannot be opened.
std::unique_ptr<store::Runtime> open_store(const Start& start) {
  std::string fault = start.store_fault;
  if (fault.empty()) {
    store::Opened opened = store::Open(start.store);
    if (opened.store) return std::move(opened.store);
    fault = std::move(opened.fault);
  }
  std::cerr << "fatal error: " << fault << '\n';
  return nullptr;
}

// What a command's change runs on: its store, a link of that store and the
// change with its history entries begun on it (they end in reverse order).
struct Session {
  std::unique_ptr<store::Runtime> store;
  std::optional<db::Conn> conn;
  std::optional<models::HistoryChange> change;
};

// Opens the store, borrows a link and begins the change; 0, or the exit
// status when it cannot (the failure written).
int open_session(const Start& start, Session& out) {
  out.store = open_store(start);
  if (!out.store) return kUsage;
  auto borrowed = db::acquire(*out.store->database);
  if (!borrowed) return database_fault(borrowed.fault());
  out.conn.emplace(std::move(*borrowed));
  auto begun = models::HistoryChange::Begin(*out.conn, kActor);
  if (!begun) return database_fault(begun.fault());
  out.change.emplace(std::move(*begun));
  return 0;
}

// The cached texts that name accounts or groups go, with new generations, so
// that no server keeps serving them. A store out of reach keeps them at most
// for their expiry (the group list has none: the next save deletes it).
void forget_cached(redis::Cache& cache) {
  models::DrawRuns no_runs;  // none runs in this process
  models::CachedLists(cache, no_runs).ForgetAccounts();
}

// What create-admin was asked for.
struct NewAdmin {
  std::string name;
  std::string group = "superadmin";
  std::optional<std::string> rules;  // for a group it creates
};

// The text a refused rule text gets, from either command.
constexpr std::string_view kUnreadableRules =
    "the rules cannot be read: each line is one of day, night, admins, rules, "
    "generate, history, withdraw or *, or a note starting with #";

int create_admin(const Start& start, const NewAdmin& asked) {
  const std::string& name = asked.name;
  const std::string& group = asked.group;
  if (const auto fault = entities::UsernameFault(name, start.keymap); !fault.empty()) {
    return refuse(fault);
  }
  if (group.empty()) return refuse("the group is empty");
  if (asked.rules && !entities::ParseRules(*asked.rules)) return refuse(kUnreadableRules);
  const std::string password = read_password();
  if (password.empty()) return refuse("the password is empty");
  if (start.access.enforce && !entities::LongEnoughPassword(password)) {
    return refuse("the password is shorter than 10 characters");
  }
  // Stored as the server stores it under the same setting; hashed before
  // anything is borrowed or locked.
  helpers::HashSlots slots(1, start.store.database.pool_wait);
  const auto made = helpers::PasswordHasher::Make(
      start.access.enforce ? helpers::DigestForm::argon2id : helpers::DigestForm::md5, slots);
  if (!made.hasher) return refuse(made.fault);
  const auto digest = made.hasher->Digest(password);
  if (!digest) return refuse(digest.fault().text);

  Session session;
  if (const int status = open_session(start, session); status != 0) return status;
  // The account, its group and their history entries in one transaction.
  db::Conn& conn = *session.conn;
  models::HistoryChange& change = *session.change;
  const auto existing = change.ReadKey(entities::kTrackedAdmin, name);
  if (!existing) return database_fault(existing.fault());
  if (*existing) return refuse("an account named \"" + name + "\" exists already");

  // The account's rule group, unless it is there already: the rules given,
  // or everything for the first administrator, who has nobody to ask.
  const auto had_group = change.ReadKey(entities::kTrackedRule, group);
  if (!had_group) return database_fault(had_group.fault());
  std::optional<std::string> new_rules;
  if (!*had_group) {
    new_rules = asked.rules;
    if (!new_rules) {
      // Read after the change began: the history's lock keeps other changes
      // out until this one ends.
      const auto rows = models::Fetch_accessRows(*session.store->database);
      if (!rows) return database_fault(rows.fault());
      if (entities::ActiveAdministrators(*rows) > 0) {
        return refuse("the group \"" + group +
                      "\" does not exist: name its rules with --rules TEXT (see set-rules)");
      }
      new_rules = "*";
    }
  }

  const std::string now = helpers::Now().datetime;
  const auto account = models::CreateAccount(conn, change,
                                             {.username = name,
                                              .digest = *digest,
                                              .name = name,
                                              .group = group,
                                              .creator = kActor,
                                              .now = now});
  if (!account) return database_fault(account.fault());
  if (account->duplicate) return refuse("an account named \"" + name + "\" exists already");
  if (account->affected == 0) return refuse("the account was not stored");
  if (new_rules) {
    const auto made_group = models::CreateGroup(conn, change, group, *new_rules);
    if (!made_group) return database_fault(made_group.fault());
    if (made_group->affected == 0) return refuse("the group \"" + group + "\" was not stored");
  }
  if (const auto kept = change.Commit(); !kept) return database_fault(kept.fault());
  forget_cached(*session.store->cache);
  std::cout << "created administrator \"" << name << "\" in group \"" << group << "\"\n";
  if (new_rules) {
    std::cout << "group \"" << group << "\" created, allowing "
              << entities::RightsText(entities::ReadRules(*new_rules)) << '\n';
  } else if (asked.rules) {
    std::cout << "group \"" << group << "\" exists: its rules are kept (set-rules changes them)\n";
  }
  return 0;
}

// create-admin's arguments after the command: NAME [GROUP] [--rules TEXT].
std::optional<NewAdmin> read_new_admin(int argc, char** argv) {
  if (argc < 3) return std::nullopt;
  NewAdmin out;
  out.name = argv[2];
  bool grouped = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rules" && i + 1 < argc && !out.rules) {
      out.rules = argv[++i];
    } else if (!grouped && arg != "--rules") {
      out.group = argv[i];
      grouped = true;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

int set_rules(const Start& start, const std::string& group, const std::string& text) {
  if (group.empty()) return refuse("the group is empty");
  const auto rights = entities::ParseRules(text);
  if (!rights) return refuse(kUnreadableRules);
  Session session;
  if (const int status = open_session(start, session); status != 0) return status;
  // The group and its history entry in one transaction.
  db::Conn& conn = *session.conn;
  models::HistoryChange& change = *session.change;
  const auto before = change.ReadKey(entities::kTrackedRule, group);
  if (!before) return database_fault(before.fault());
  // A text as stored already changes nothing, and records nothing.
  const auto written = *before ? models::SetGroupRules(conn, change, group, text)
                               : models::CreateGroup(conn, change, group, text);
  if (!written) return database_fault(written.fault());
  if (written->duplicate) return refuse("the group \"" + group + "\" was not stored");
  if (const auto kept = change.Commit(); !kept) return database_fault(kept.fault());
  forget_cached(*session.store->cache);
  std::cout << "group \"" << group << "\" now allows " << entities::RightsText(*rights) << '\n';
  return 0;
}

// "SEQ:HASH" as history-head prints it: a whole number and 64 hex digits.
std::optional<std::pair<std::int64_t, std::string>> read_head(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::int64_t seq = 0;
  const auto digits = text.substr(0, colon);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
  if (ec != std::errc() || end != digits.data() + digits.size() || seq < 0) return std::nullopt;
  std::string hash(text.substr(colon + 1));
  if (hash.size() != 64) return std::nullopt;
  for (char& ch : hash) {
    if (ch >= 'A' && ch <= 'F') ch = static_cast<char>(ch - 'A' + 'a');
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  }
  return std::pair{seq, std::move(hash)};
}

// Exit status: 0 intact, 1 faults found, 2 could not run.
int verify_history(const Start& start,
                   const std::optional<std::pair<std::int64_t, std::string>>& expect) {
  const auto store = open_store(start);
  if (!store) return kUsage;
  db::Pool& pool = *store->database;
  const auto audit = expect ? models::VerifyHistory(pool, expect->first, expect->second)
                            : models::VerifyHistory(pool);
  if (!audit) return unreadable(audit.fault());
  for (const auto& fault : audit->faults) std::cout << fault << '\n';
  if (audit->faults.empty()) {
    std::cout << "intact: " << audit->entries << " entries, head " << audit->head << '\n';
    return 0;
  }
  std::cout << "not intact: " << audit->faults.size() << " faults in " << audit->entries
            << " entries, head " << audit->head << '\n';
  return kRefused;
}

int history_head(const Start& start) {
  const auto store = open_store(start);
  if (!store) return kUsage;
  const auto head = models::HistoryHead(*store->database);
  if (!head) return unreadable(head.fault());
  std::cout << *head << '\n';
  return 0;
}

// Exit status: 0 the schema is current, 1 a migration failed or the database
// is newer than this program, 2 could not run.
int migrate(Start& start) {
  // A migration may rewrite a large table: its statements get an hour, not
  // the seconds a request gets.
  start.store.database.read_timeout = 3600;
  start.store.database.write_timeout = 3600;
  const auto store = open_store(start);
  if (!store) return kUsage;
  const auto migrated = models::Migrate(*store->database, [](const models::Migration& m) {
    std::cout << "applied " << m.name << '\n' << std::flush;
  });
  if (!migrated) return refuse("migration failed: " + migrated.fault().text);
  const int needed = models::SchemaVersionNeeded();
  if (migrated->newer) {
    return refuse("the database's schema is at version " + std::to_string(migrated->at) +
                  ", newer than this program knows (" + std::to_string(needed) +
                  "): nothing applied");
  }
  if (migrated->applied.empty()) {
    std::cout << "schema at version " << migrated->at << ": nothing to apply\n";
  } else {
    std::cout << "schema at version " << migrated->at << ": applied " << migrated->applied.size()
              << " migration" << (migrated->applied.size() == 1 ? "" : "s") << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  std::optional<std::pair<std::int64_t, std::string>> expect;
  if (command == "verify-history") {
    if (argc == 4 && std::string_view(argv[2]) == "--expect-head") {
      expect = read_head(argv[3]);
      if (!expect) return usage();
    } else if (argc != 2) {
      return usage();
    }
  } else if (command == "history-head" || command == "migrate") {
    if (argc != 2) return usage();
  } else if (command == "backup") {
    if (argc != 3) return usage();
  } else if (command == "restore") {
    if (argc == 5 && std::string_view(argv[3]) == "--expect-head") {
      expect = read_head(argv[4]);
      if (!expect) return usage();
    } else if (argc != 3) {
      return usage();
    }
  } else if (command == "set-rules") {
    if (argc != 4) return usage();
  } else if (command != "create-admin") {
    return usage();
  }
  const auto new_admin = command == "create-admin" ? read_new_admin(argc, argv) : std::nullopt;
  if (command == "create-admin" && !new_admin) return usage();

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
  Start start{.keymap = std::move(*keymap.keymap),
              .access = std::move(access),
              .store = {},
              .store_fault = {}};
  start.store_fault = store::ReadSettings(start.store);
  if (command == "verify-history") return verify_history(start, expect);
  if (command == "history-head") return history_head(start);
  if (command == "migrate") return migrate(start);
  if (command == "backup") return tools::Backup(start.store, start.store_fault, argv[2]);
  if (command == "restore") {
    return tools::Restore(start.store, start.store_fault, argv[2], expect);
  }
  // The store's failures are values; what still ends a step is a row the
  // schema forbids (db::text) or a digest that cannot be made.
  try {
    if (command == "set-rules") return set_rules(start, argv[2], argv[3]);
    return create_admin(start, *new_admin);
  } catch (const base::Abort& a) {
    return refuse("database: " + a.text);
  }
}
