// Opening the pool from its settings (the store's start), and closing it
// (its end).
#include <mysql.h>

#include <chrono>
#include <functional>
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

// Reads the settings; the first bad one is the fault.
std::string read_settings(Target& t) {
  std::string fault;
  // A whole number from `least` to `most` in a variable, or `fallback` when
  // it is unset or empty; anything else ends the start.
  auto number = [&fault](const char* name, unsigned fallback, unsigned least, unsigned most) {
    const std::string text = base::env(name);
    if (text.empty()) return fallback;
    const auto value = base::whole_number(text, least, most);
    if (!value) {
      if (fault.empty()) {
        fault = std::string(name) + ": \"" + text + "\" is not a whole number from " +
                std::to_string(least) + " to " + std::to_string(most);
      }
      return fallback;
    }
    return static_cast<unsigned>(*value);
  };
  t.user = base::env("DB_USER");
  t.pass = base::env("DB_PASS");
  t.host = base::env("DB_HOST");
  // The client would take an empty port for its default one: a database
  // other than the one meant, reached without a word.
  if (base::env("DB_PORT").empty()) return "DB_PORT is empty: give the database server's TCP port";
  t.port = number("DB_PORT", 0, 1, 65535);
  t.name = base::env("DB_NAME");
  t.connect_timeout = number("VEXO4D_DB_CONNECT_TIMEOUT", t.connect_timeout, 1, 3600);
  t.read_timeout = number("VEXO4D_DB_READ_TIMEOUT", t.read_timeout, 1, 3600);
  t.write_timeout = number("VEXO4D_DB_WRITE_TIMEOUT", t.write_timeout, 1, 3600);
  t.pool_wait = std::chrono::seconds(
      number("VEXO4D_DB_POOL_WAIT", static_cast<unsigned>(t.pool_wait.count()), 1, 3600));
  return fault;
}

}  // namespace

std::string open_pool(Pool& p) {
  if (std::string fault = read_settings(p.target); !fault.empty()) return fault;
  // The client library's own set-up, once for the process.
  static const bool library = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!library) return "could not initialise the MySQL client";
  // The check: one connection and a ping.
  std::string error;
  unsigned code = 0;
  MYSQL* h = connect(p.target, error, code);
  if (h == nullptr) return error;
  if (mysql_ping(h) != 0) {
    error = mysql_error(h);
    mysql_close(h);
    return error;
  }
  {
    std::lock_guard lock(p.mu);
    ++p.open;
    const auto now = Clock::now();
    p.opened[h] = now;
    // As handed out (a fresh link): the first idle one.
    p.idle.push_back({h, now, nullptr});
    p.closed = false;
  }
  p.cleaner = std::thread(clean, std::ref(p));
  return {};
}

void close_pool(Pool& p) {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    take_all_idle(p, idle);
  }
  p.freed.notify_all();
  p.place_freed.notify_all();
  p.closing.notify_all();
  close_all(p, idle);
  if (p.cleaner.joinable()) p.cleaner.join();
}

}  // namespace db
