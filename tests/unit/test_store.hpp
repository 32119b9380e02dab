// Test helper: stores built from settings values. `Settings()` reads the
// services' settings once, as main does (store::ReadSettings); a test that
// needs other settings changes the value, never the environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"

namespace teststore {

inline const store::Settings& Settings() {
  static const store::Settings settings = [] {
    store::Settings s;
    const std::string fault = store::ReadSettings(s);
    EXPECT_EQ(fault, "");
    return s;
  }();
  return settings;
}

// The settings as ReadSettings reads them with `overrides` in place of the
// environment's values of those names.
inline store::Settings With(const std::map<std::string, std::string>& overrides) {
  store::Settings s;
  const std::string fault = store::ReadSettings(s, [&](const char* name) {
    const auto it = overrides.find(name);
    return it != overrides.end() ? it->second : base::env(name);
  });
  EXPECT_EQ(fault, "");
  return s;
}

// One store for the whole test program, opened at its first use with
// Settings(); the test fails when it cannot be opened.
inline store::Runtime& Shared() {
  static const store::Opened opened = store::Open(Settings());
  if (!opened.store) {
    ADD_FAILURE() << opened.fault;
    std::abort();
  }
  return *opened.store;
}

// The value of an outcome the test expects; a failure ends the test step
// with base::Abort carrying the failure's text (as a store failure ends a
// request), which tests of failures read.
template <class T>
T Ok(store::Result<T> r) {
  if (!r) throw base::Abort{r.fault().text};
  return std::move(*r);
}

inline db::Pool& pool() { return *Shared().database; }
inline redis::Cache& cache() { return *Shared().cache; }

}  // namespace teststore
