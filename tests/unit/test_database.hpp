// Guard for the tests that write to the stores the DB_* settings name (rows
// inserted and deleted, tables emptied, Redis databases flushed). They run only
// when DB_NAME marks the database as a test one, so that settings left in a
// developer's shell never point them at real draw results.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace testdb {

// A test database's name holds the word "test" between underscores or
// hyphens, or alone: "vexo4d_test", "test_vexo4d", "test". Not "latest".
inline bool IsTestName(std::string_view name) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '_' || name[i] == '-') {
      if (name.substr(start, i - start) == "test") return true;
      start = i + 1;
    }
  }
  return false;
}

inline std::string Setting(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// For a fixture's TearDown: whether SetUp let the test write.
inline bool Allowed(const char* needed = "DB_HOST") {
  return !Setting(needed).empty() && IsTestName(Setting("DB_NAME"));
}

// For a fixture's SetUp, before it writes anything: skips the test when
// `needed` is unset (no services started), fails it when DB_NAME does not mark
// a test database. True when the test may write.
inline bool Allow(const char* needed = "DB_HOST") {
  if (Setting(needed).empty()) {
    [&] {
      GTEST_SKIP() << needed
                   << " is not set: start the services (scripts/lib/services.sh) and export "
                      "their settings to run these tests";
    }();
    return false;
  }
  if (!IsTestName(Setting("DB_NAME"))) {
    [] {
      FAIL() << "refusing to write to the stores of DB_NAME \"" << Setting("DB_NAME")
             << "\": these tests empty tables, and only a database whose name holds the word "
                "\"test\" (such as vexo4d_test) is taken for a test one";
    }();
    return false;
  }
  return true;
}

}  // namespace testdb
