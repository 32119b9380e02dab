// Test helper: an environment variable set for one test, restored after it.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

struct EnvOverride {
  std::string name;
  std::string old;
  bool had;
  EnvOverride(std::string n, const std::string& value) : name(std::move(n)) {
    const char* v = std::getenv(name.c_str());
    had = v != nullptr;
    if (had) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvOverride() {
    if (had) {
      setenv(name.c_str(), old.c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
};
