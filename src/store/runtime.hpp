// A store: the database pool with its cleaner thread, and the Redis half
// (kept links, local copies with their invalidation reader, kept deletions
// with their retrier), built from settings read once at start. Every db:: and
// redis:: operation names the pool or cache it uses, so two stores may live
// in one process, each with its own settings. Its end closes every link
// (after a last try for kept deletions) and joins every thread it started; no
// operation on it may run by then.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/settings.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"

namespace store {

struct Settings {
  db::Settings database;
  redis::Settings cache;
};

// Reads the store's settings from the environment (the one place that does);
// the first bad one's text, or empty. Database: DB_HOST (one host, or Galera
// nodes separated by commas, each host or host:port), DB_PORT (required),
// DB_USER, DB_PASS, DB_NAME; time limits in whole seconds:
// VEXO4D_DB_CONNECT_TIMEOUT (default 3), VEXO4D_DB_READ_TIMEOUT and
// VEXO4D_DB_WRITE_TIMEOUT (default 5, for one reply or one request on a
// link), VEXO4D_DB_POOL_WAIT (default 5, for a free link when all are in
// use). Redis: DB_REDIS_HOST (default localhost:6379), or DB_REDIS_SENTINELS
// (host:port, separated by commas) with DB_REDIS_MASTER; DB_REDIS_PASSWORD,
// DB_REDIS_NAME (the database number, 0 to 15 as Redis is usually set up;
// a text that is no whole number selects 0), VEXO4D_REDIS_TIMEOUT_MS (1 to
// 3600000; default 1000), VEXO4D_REDIS_VALUE_LIMIT (bytes, 64 KiB to 4 GiB;
// default 16 MiB). An odd DB_REDIS_NAME is kept without a word.
std::string ReadSettings(Settings& out);
// The same through `lookup` (a variable's text, empty when unset) instead of
// the environment.
using Lookup = std::function<std::string(const char* name)>;
std::string ReadSettings(Settings& out, const Lookup& lookup);
// The same, with an odd DB_REDIS_NAME (no whole number, or past 15) refused,
// or kept with a line in `warnings` that says what it will do.
std::string ReadSettings(Settings& out, const Lookup& lookup, base::OddValues odd,
                         base::Warnings& warnings);

struct Runtime {
  // The Redis half ready, the database closed until opened (Open() does
  // both). `lists`: those reset when the Redis store may hold older data
  // (store/redis.hpp).
  explicit Runtime(const Settings& settings, std::span<const redis::ListKeys> lists = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::unique_ptr<db::Pool> database;
  std::unique_ptr<redis::Cache> cache;
};

// A store with its database pool open, or why there is none.
struct Opened {
  std::unique_ptr<Runtime> store;  // null on failure
  std::string fault;               // the failure's text, naming the database's address
};

// Builds a store from `settings`: opens the pool (up to 10 idle links, 100
// open, 5 min idle, 1 h life) and pings once. `lists`: the lists reset when
// the Redis store may hold older data (store/redis.hpp).
Opened Open(const Settings& settings, std::span<const redis::ListKeys> lists = {});

}  // namespace store
