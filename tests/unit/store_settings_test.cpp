// The store's settings as read from a table of variables: database node lists
// and Redis Sentinels, with the faults that stop a start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/runtime.hpp"

namespace {

using Vars = std::map<std::string, std::string>;

std::string read(store::Settings& out, Vars vars) {
  vars.emplace("DB_PORT", "3306");
  return store::ReadSettings(out, [&vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  });
}

using Nodes = std::vector<std::pair<std::string, unsigned>>;

Nodes nodes_of(const store::Settings& s) {
  Nodes out;
  for (const auto& n : s.database.nodes) out.emplace_back(n.host, n.port);
  return out;
}

TEST(StoreSettings, DatabaseHostListsItsNodesInOrder) {
  const std::vector<std::pair<std::string, Nodes>> cases = {
      {"", {{"", 3306}}},  // the client's default host, as before
      {"db", {{"db", 3306}}},
      {"db:3307", {{"db", 3307}}},
      {"::1", {{"::1", 3306}}},  // a bare IPv6 address has no port
      {"[fd00::1]:3307", {{"fd00::1", 3307}}},
      {"g1, g2:3307 ,[fd00::3]", {{"g1", 3306}, {"g2", 3307}, {"fd00::3", 3306}}},
  };
  for (const auto& [host, want] : cases) {
    store::Settings s;
    ASSERT_EQ(read(s, {{"DB_HOST", host}}), "") << host;
    EXPECT_EQ(nodes_of(s), want) << host;
    // The first node stands for the database where one address is named.
    EXPECT_EQ(s.database.host, want.front().first) << host;
    EXPECT_EQ(s.database.port, want.front().second) << host;
  }
}

TEST(StoreSettings, BadEntriesStopTheStart) {
  const std::vector<std::pair<Vars, std::string>> cases = {
      {{{"DB_HOST", "g1,,g3"}}, "DB_HOST: \"g1,,g3\" holds an empty entry"},
      {{{"DB_HOST", "g1,"}}, "DB_HOST: \"g1,\" holds an empty entry"},
      {{{"DB_HOST", "g1:0"}}, "DB_HOST: \"g1:0\" has no port from 1 to 65535"},
      {{{"DB_HOST", "g1,g2:x"}}, "DB_HOST: \"g2:x\" has no port"},
      {{{"DB_REDIS_SENTINELS", "s1:26379,s2"}}, "DB_REDIS_SENTINELS: \"s2\" is not host:port"},
      {{{"DB_REDIS_SENTINELS", "s1:26379"}}, "DB_REDIS_MASTER is empty"},
      {{{"DB_REDIS_MASTER", "main"}}, "DB_REDIS_MASTER is set without DB_REDIS_SENTINELS"},
  };
  for (const auto& [vars, want] : cases) {
    store::Settings s;
    EXPECT_EQ(read(s, vars).rfind(want, 0), 0u) << read(s, vars);
  }
}

TEST(StoreSettings, SentinelsAndTheirMaster) {
  store::Settings s;
  ASSERT_EQ(
      read(s, {{"DB_REDIS_SENTINELS", "s1:26379, [fd00::2]:26380"}, {"DB_REDIS_MASTER", "vexo4d"}}),
      "");
  EXPECT_EQ(s.cache.sentinels, (std::vector<std::string>{"s1:26379", "[fd00::2]:26380"}));
  EXPECT_EQ(s.cache.master, "vexo4d");
}

}  // namespace
