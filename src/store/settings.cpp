// The store's settings, read from the environment once, at start.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/dotenv.hpp"
#include "base/text.hpp"
#include "store/runtime.hpp"

namespace store {
namespace {

// The Redis half's: a bad value limit is the one fault; the rest fall back.
std::string read_cache(redis::Settings& r, const Lookup& env) {
  if (std::string addr = env("DB_REDIS_HOST"); !addr.empty()) r.address = std::move(addr);
  r.password = env("DB_REDIS_PASSWORD");
  const std::string name = env("DB_REDIS_NAME");
  long long n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  r.db = (!name.empty() && ec == std::errc() && end == name.data() + name.size()) ? n : 0;
  if (const auto ms = base::whole_number(env("VEXO4D_REDIS_TIMEOUT_MS"), 1,
                                         std::numeric_limits<std::int64_t>::max())) {
    r.timeout = std::chrono::milliseconds(*ms);
  }
  const std::string text = env("VEXO4D_REDIS_VALUE_LIMIT");
  if (text.empty()) return {};
  constexpr std::uint64_t kLeast = 1 << 16, kMost = std::uint64_t{1} << 32;
  const auto value = base::whole_number(text, kLeast, kMost);
  if (!value) {
    return "VEXO4D_REDIS_VALUE_LIMIT: \"" + text + "\" is not a whole number from " +
           std::to_string(kLeast) + " to " + std::to_string(kMost);
  }
  r.value_limit = *value;
  return {};
}

// The database's; the first bad one is the fault.
std::string read_database(db::Settings& t, const Lookup& env) {
  std::string fault;
  // A whole number from `least` to `most` in a variable, or `fallback` when
  // it is unset or empty; anything else ends the start.
  auto number = [&fault, &env](const char* name, unsigned fallback, unsigned least, unsigned most) {
    const std::string text = env(name);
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
  t.user = env("DB_USER");
  t.pass = env("DB_PASS");
  t.host = env("DB_HOST");
  // The client would take an empty port for its default one: a database
  // other than the one meant, reached without a word.
  if (env("DB_PORT").empty()) return "DB_PORT is empty: give the database server's TCP port";
  t.port = number("DB_PORT", 0, 1, 65535);
  t.name = env("DB_NAME");
  t.connect_timeout = number("VEXO4D_DB_CONNECT_TIMEOUT", t.connect_timeout, 1, 3600);
  t.read_timeout = number("VEXO4D_DB_READ_TIMEOUT", t.read_timeout, 1, 3600);
  t.write_timeout = number("VEXO4D_DB_WRITE_TIMEOUT", t.write_timeout, 1, 3600);
  t.pool_wait = std::chrono::seconds(
      number("VEXO4D_DB_POOL_WAIT", static_cast<unsigned>(t.pool_wait.count()), 1, 3600));
  return fault;
}

}  // namespace

std::string ReadSettings(Settings& out, const Lookup& lookup) {
  if (std::string fault = read_cache(out.cache, lookup); !fault.empty()) return fault;
  return read_database(out.database, lookup);
}

std::string ReadSettings(Settings& out) {
  return ReadSettings(out, [](const char* name) { return base::env(name); });
}

}  // namespace store
