#include "store/runtime.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/dotenv.hpp"
#include "base/text.hpp"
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

namespace {

// The Redis half's settings read once: the longest cached text a read takes.
std::string read_cache_settings(redis::Cache& c) {
  const std::string text = base::env("VEXO4D_REDIS_VALUE_LIMIT");
  if (text.empty()) return {};
  constexpr std::uint64_t kLeast = 1 << 16, kMost = std::uint64_t{1} << 32;
  const auto value = base::whole_number(text, kLeast, kMost);
  if (!value) {
    return "VEXO4D_REDIS_VALUE_LIMIT: \"" + text + "\" is not a whole number from " +
           std::to_string(kLeast) + " to " + std::to_string(kMost);
  }
  c.value_limit = *value;
  return {};
}

}  // namespace

Opened Open(std::span<const redis::ListKeys> lists) {
  auto s = std::make_unique<Runtime>();
  for (const auto& l : lists) s->cache->lists.emplace_back(l.key, l.generation);
  if (std::string fault = read_cache_settings(*s->cache); !fault.empty()) {
    return {nullptr, std::move(fault)};
  }
  if (std::string fault = db::open_pool(*s->database); !fault.empty()) {
    return {nullptr, std::move(fault)};
  }
  return {std::move(s), {}};
}

}  // namespace store
