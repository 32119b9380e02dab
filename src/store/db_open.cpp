// Opening the pool with its settings (the store's start), and closing it
// (its end).
#include <mysql.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "store/db_internal.hpp"

namespace db {
std::string open_pool(Pool& p) {
  // The client library's own set-up, once for the process.
  static const bool library = mysql_library_init(0, nullptr, nullptr) == 0;
  if (!library) return "could not initialise the MySQL client";
  // The check: one connection and a ping.
  std::string error;
  unsigned code = 0;
  MYSQL* h = connect(p, error, code);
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
