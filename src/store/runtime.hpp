// The owner of the store layer: the database pool with its cleaner thread,
// and the Redis half (kept links, local copies with their invalidation
// readers, kept deletions with their retrier). main builds one before the
// other layers; while it lives, the free functions of db:: and redis:: use
// it. Its end closes every link (after a last try for kept deletions) and
// joins every thread it started; no request may run by then.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "store/redis.hpp"

namespace db {
struct Pool;
}
namespace redis {
struct Cache;
}

namespace store {

struct Runtime {
  // The Redis half ready, the database closed until opened (Open() does
  // both). Throws std::logic_error while another store lives.
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::unique_ptr<db::Pool> database;
  std::unique_ptr<redis::Cache> cache;
};

// A store with its database pool open, or why there is none.
struct Opened {
  std::unique_ptr<Runtime> store;  // null on failure
  std::string fault;               // the failure's text, reported as "fatal error: <fault>"
};

// Builds the store from the environment: reads the database settings, opens
// the pool (up to 10 idle links, 100 open, 5 min idle, 1 h life) and pings
// once. Settings: DB_HOST, DB_PORT (required), DB_USER, DB_PASS, DB_NAME;
// time limits in whole seconds: VEXO4D_DB_CONNECT_TIMEOUT (default 3),
// VEXO4D_DB_READ_TIMEOUT and VEXO4D_DB_WRITE_TIMEOUT (default 5, for one
// reply or one request on a link), VEXO4D_DB_POOL_WAIT (default 5, for a free
// link when all are in use). VEXO4D_REDIS_VALUE_LIMIT: the longest cached
// text a read takes, in bytes (default 16 MiB, from 64 KiB to 4 GiB). Other
// Redis settings are read at each operation (store/redis.hpp). `lists`: the
// lists reset when the store may hold older data (store/redis.hpp). Throws
// std::logic_error while another store lives.
Opened Open(std::span<const redis::ListKeys> lists = {});

}  // namespace store
