// Opening the pool from its settings, and closing it.
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/dotenv.hpp"
#include "base/text.hpp"
#include "store/db_internal.hpp"

namespace db {
namespace {

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(2);
}

void open_pool(Target t) {
  static std::once_flag lib;
  std::call_once(lib, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0)
      fatal("could not initialise the MySQL client");
  });
  pool().target = std::move(t);
  // The check: one connection and a ping.
  std::string error;
  unsigned code = 0;
  MYSQL* h = connect(pool().target, error, code);
  if (h == nullptr) fatal(error);
  if (mysql_ping(h) != 0) {
    error = mysql_error(h);
    mysql_close(h);
    fatal(error);
  }
  {
    std::lock_guard lock(pool().mu);
    ++pool().open;
    pool().opened[h] = Clock::now();
  }
  release(h, nullptr, false, 0);
  static std::once_flag cleaner;
  std::call_once(cleaner, [] { std::thread(clean_forever).detach(); });
}

// A whole number from `least` to `most` in a variable, or `fallback` when it
// is unset or empty; anything else ends the start.
unsigned number_setting(const char* name, unsigned fallback, unsigned least, unsigned most) {
  const std::string text = base::env(name);
  if (text.empty()) return fallback;
  const auto value = base::whole_number(text, least, most);
  if (!value) {
    fatal(std::string(name) + ": \"" + text + "\" is not a whole number from " +
          std::to_string(least) + " to " + std::to_string(most));
  }
  return static_cast<unsigned>(*value);
}

}  // namespace

void Open() {
  Target t;
  t.user = base::env("DB_USER");
  t.pass = base::env("DB_PASS");
  t.host = base::env("DB_HOST");
  // The client would take an empty port for its default one: a database
  // other than the one meant, reached without a word.
  if (base::env("DB_PORT").empty()) fatal("DB_PORT is empty: give the database server's TCP port");
  t.port = number_setting("DB_PORT", 0, 1, 65535);
  t.name = base::env("DB_NAME");
  t.connect_timeout = number_setting("VEXO4D_DB_CONNECT_TIMEOUT", t.connect_timeout, 1, 3600);
  t.read_timeout = number_setting("VEXO4D_DB_READ_TIMEOUT", t.read_timeout, 1, 3600);
  t.write_timeout = number_setting("VEXO4D_DB_WRITE_TIMEOUT", t.write_timeout, 1, 3600);
  t.pool_wait = std::chrono::seconds(
      number_setting("VEXO4D_DB_POOL_WAIT", static_cast<unsigned>(t.pool_wait.count()), 1, 3600));
  open_pool(std::move(t));
}

void Close() {
  Pool& p = pool();
  std::vector<Idle> idle;
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    take_all_idle(p, idle);
  }
  p.freed.notify_all();
  p.place_freed.notify_all();
  close_all(p, idle);
}

void Init() {
  if (!base::load_env_file(".env")) {
    std::fprintf(stderr, "Failed to load env file\n");
    std::fflush(stderr);
    std::exit(2);
  }
  Open();
}

}  // namespace db
