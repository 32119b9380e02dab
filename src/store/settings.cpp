// The store's settings, read from the environment once, at start.
#include "base/settings.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "base/dotenv.hpp"
#include "base/text.hpp"
#include "store/runtime.hpp"

namespace store {
namespace {

// The longest wait on Redis a setting may ask for: an hour.
constexpr std::uint64_t kLongestRedisWait = 3600 * 1000;

// Redis's own default: databases 0 to 15.
constexpr long long kRedisDatabases = 16;

// The Redis half's; the first bad one is the fault. A database number that is
// not a whole number selects 0, and one past Redis's default count is
// refused by a Redis set up as usual, at every command: kept with a warning, or refused, as `odd`
// says.
std::string read_cache(redis::Settings& r, const Lookup& env, base::OddValues odd,
                       base::Warnings& warnings) {
  if (std::string addr = env("DB_REDIS_HOST"); !addr.empty()) r.address = std::move(addr);
  r.password = env("DB_REDIS_PASSWORD");
  // Sentinels: host:port entries separated by commas, and the name of the
  // primary they watch; neither without the other.
  const std::string sentinels = env("DB_REDIS_SENTINELS");
  r.master = env("DB_REDIS_MASTER");
  r.sentinels.clear();
  if (!sentinels.empty()) {
    for (const std::string_view entry : base::comma_entries(sentinels)) {
      const std::size_t colon = entry.rfind(':');
      if (colon == std::string_view::npos || colon == 0 ||
          !base::whole_number(entry.substr(colon + 1), 1, 65535)) {
        return "DB_REDIS_SENTINELS: \"" + std::string(entry) +
               "\" is not host:port (a port from 1 to 65535)";
      }
      r.sentinels.emplace_back(entry);
    }
    if (r.master.empty()) {
      return "DB_REDIS_MASTER is empty: give the name the Sentinels know the primary by";
    }
  } else if (!r.master.empty()) {
    return "DB_REDIS_MASTER is set without DB_REDIS_SENTINELS: give the Sentinels' addresses";
  }
  const std::string name = env("DB_REDIS_NAME");
  long long n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  const bool number = !name.empty() && ec == std::errc() && end == name.data() + name.size();
  r.db = number ? n : 0;
  if (!name.empty() && (!number || n < 0 || n >= kRedisDatabases)) {
    const std::string said = "DB_REDIS_NAME: \"" + name + "\" is not a whole number from 0 to " +
                             std::to_string(kRedisDatabases - 1) +
                             " (the databases of Redis's default configuration)";
    if (odd == base::OddValues::refuse) return said;
    warnings.push_back(said + (number ? ": unless Redis was set up with more databases, it "
                                        "refuses to select it and every list answers 500 "
                                        "(VEXO4D_ACCESS=enforce refuses it)"
                                      : ": database 0 is used (VEXO4D_ACCESS=enforce refuses it)"));
  }
  std::uint64_t timeout = static_cast<std::uint64_t>(r.timeout.count());
  if (std::string fault = base::read_whole_number(
          "VEXO4D_REDIS_TIMEOUT_MS", env("VEXO4D_REDIS_TIMEOUT_MS"), 1, kLongestRedisWait, timeout);
      !fault.empty()) {
    return fault;
  }
  r.timeout = std::chrono::milliseconds(timeout);
  constexpr std::uint64_t kLeast = 1 << 16, kMost = std::uint64_t{1} << 32;
  return base::read_whole_number("VEXO4D_REDIS_VALUE_LIMIT", env("VEXO4D_REDIS_VALUE_LIMIT"),
                                 kLeast, kMost, r.value_limit);
}

// DB_HOST's entries, separated by commas, each "host", "host:port" or
// "[v6 address]:port"; an entry without a port takes DB_PORT's. One entry (or
// none: the client's default host) is the single server of before.
std::string read_nodes(db::Settings& t, const std::string& hosts) {
  t.nodes.clear();
  const auto entries = base::comma_entries(hosts);
  for (const std::string_view entry : entries) {
    db::Settings::Node node{std::string(entry), t.port};
    if (entry.empty() && entries.size() > 1) {
      return "DB_HOST: \"" + hosts +
             "\" holds an empty entry: give host[:port] entries separated by commas";
    }
    const std::size_t colon = entry.rfind(':');
    const bool bracketed = !entry.empty() && entry.front() == '[';
    // A bare IPv6 address holds several colons and no port.
    const bool has_port =
        colon != std::string::npos &&
        (bracketed ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon);
    if (has_port) {
      node.host = entry.substr(0, colon);
      const auto port = base::whole_number(entry.substr(colon + 1), 1, 65535);
      if (!port) {
        return "DB_HOST: \"" + std::string(entry) +
               "\" has no port from 1 to 65535 after its colon";
      }
      node.port = static_cast<unsigned>(*port);
    }
    if (node.host.size() >= 2 && node.host.front() == '[' && node.host.back() == ']') {
      node.host = node.host.substr(1, node.host.size() - 2);
    }
    t.nodes.push_back(std::move(node));
  }
  t.host = t.nodes.front().host;
  t.port = t.nodes.front().port;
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
      if (fault.empty()) fault = base::whole_number_fault(name, text, least, most);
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
  if (!fault.empty()) return fault;
  if (std::string bad = read_nodes(t, t.host); !bad.empty()) return bad;
  t.name = env("DB_NAME");
  t.connect_timeout = number("VEXO4D_DB_CONNECT_TIMEOUT", t.connect_timeout, 1, 3600);
  t.read_timeout = number("VEXO4D_DB_READ_TIMEOUT", t.read_timeout, 1, 3600);
  t.write_timeout = number("VEXO4D_DB_WRITE_TIMEOUT", t.write_timeout, 1, 3600);
  t.pool_wait = std::chrono::seconds(
      number("VEXO4D_DB_POOL_WAIT", static_cast<unsigned>(t.pool_wait.count()), 1, 3600));
  return fault;
}

}  // namespace

std::string ReadSettings(Settings& out, const Lookup& lookup, base::OddValues odd,
                         base::Warnings& warnings) {
  if (std::string fault = read_cache(out.cache, lookup, odd, warnings); !fault.empty()) {
    return fault;
  }
  return read_database(out.database, lookup);
}

std::string ReadSettings(Settings& out, const Lookup& lookup) {
  base::Warnings ignored;
  return ReadSettings(out, lookup, base::OddValues::keep, ignored);
}

std::string ReadSettings(Settings& out) {
  return ReadSettings(out, [](const char* name) { return base::env(name); });
}

}  // namespace store
