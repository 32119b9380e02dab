/*
 * Builds a store in two steps: the constructor only records the database target and the lists,
 * then Open connects and hands back either the store or a fault text.
 */
#include "store/runtime.hpp"

#include <string>
#include <utility>

#include "store/db_internal.hpp"
#include "store/redis_internal.hpp"

namespace store {

Runtime::Runtime(const Settings& settings, std::span<const redis::ListKeys> lists)
    : database(std::make_unique<db::Pool>()),
      cache(std::make_unique<redis::Cache>(settings.cache)) {
  database->target = settings.database;
  for (const auto& l : lists) cache->lists.emplace_back(l.key, l.generation);
}

Runtime::~Runtime() {
  db::close_pool(*database);
  redis::close_cache(*cache);
}

Opened Open(const Settings& settings, std::span<const redis::ListKeys> lists) {
  auto s = std::make_unique<Runtime>(settings, lists);
  // On a fault the return destroys `s`, so ~Runtime also runs close_pool on a pool whose opening
  // failed.
  if (std::string fault = db::open_pool(*s->database); !fault.empty()) {
    // The client's text names the host at most, never the port.
    const db::Settings& d = settings.database;
    std::string where;
    // Nodes a and b on ports 3306 and 3307 give "a:3306, b:3307".
    for (const auto& n : d.nodes) {
      where += (where.empty() ? "" : ", ") + n.host + ":" + std::to_string(n.port);
    }
    // Settings not filled through read_nodes may list no nodes.
    if (where.empty()) where = d.host + ":" + std::to_string(d.port);
    return {nullptr, "database " + where + " (DB_HOST, DB_PORT): " + fault};
  }
  return {std::move(s), {}};
}

}  // namespace store
