// The web layer's state, owned in one place: the worker pools, the log clock,
// the monitor, the static files' cache and the prefix memos. main builds one
// (after the store's, before the routes) and it ends after serving; its
// destructor stops and joins every thread it started. While it lives the web
// layer's free functions use it.
#pragma once

#include "web/monitor.hpp"
#include "web/prefix.hpp"
#include "web/request_log.hpp"
#include "web/static_cache.hpp"
#include "web/workers.hpp"

namespace web {

struct RuntimeSettings {
  WorkerLimits store{};  // 16, up to 128
  WorkerLimits disk{.usual = 4, .most = 16, .stall = std::chrono::milliseconds(20)};
  bool log_colours = log_colours_wanted();  // read when the settings are made
};

struct Runtime {
  // Throws std::logic_error when another runtime lives.
  explicit Runtime(const RuntimeSettings& settings = {});
  // Stops the worker pools (after the jobs in progress), then the rest.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // One runtime at a time, taken before any thread starts.
  struct Claim {
    Claim();
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
  } claim;
  bool log_colours;
  LogClock clock;
  Monitor monitor;
  FileCache files;
  PrefixMemos memos;
  WorkerPool store;
  WorkerPool disk;
};

// The runtime that lives, or null.
Runtime* runtime();

}  // namespace web
