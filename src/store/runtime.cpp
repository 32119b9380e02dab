#include "store/runtime.hpp"

#include <stdexcept>

#include "store/db_internal.hpp"
#include "store/redis_internal.hpp"

namespace store {

Runtime::Runtime()
    : database(std::make_unique<db::Pool>()), cache(std::make_unique<redis::Cache>()) {
  db::Pool* no_pool = nullptr;
  if (!db::live.compare_exchange_strong(no_pool, database.get())) {
    throw std::logic_error("store::Runtime: a store lives already");
  }
  redis::live.store(cache.get());
}

Runtime::~Runtime() {
  db::close_pool(*database);
  redis::close_cache();
  redis::live.store(nullptr);
  db::live.store(nullptr);
}

Opened Open() {
  auto s = std::make_unique<Runtime>();
  if (std::string fault = db::open_pool(*s->database); !fault.empty()) {
    return {nullptr, std::move(fault)};
  }
  return {std::move(s), {}};
}

}  // namespace store
