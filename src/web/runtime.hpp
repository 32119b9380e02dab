// The web layer's state, owned in one place: the worker pools, the log clock
// and colours, the monitor, the static files' cache and the prefix memos.
// main builds one (after the store's, before the routes), hands it to the
// server, and it ends after serving; its destructor stops and joins every
// thread it started. The parts that use it are handed it (or the piece they
// use) by reference: the server, the chain (web::handle), the hand-offs to a
// worker; a request carries its prefix memos (Context::prefix_memos). Nothing
// finds it on its own, so two may live in one process, each serving its own.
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
  bool log_colours = false;  // main: log_colours_wanted(), read once at start
  // A 500 for an unexpected failure shows a reference instead of the
  // failure's text, which only the log holds (web/replies.hpp).
  bool hide_failure_texts = false;
};

struct Runtime {
  explicit Runtime(const RuntimeSettings& settings = {});
  // Stops the worker pools (after the jobs in progress), then the rest.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  WorkerPool& pool(Pool which) { return which == Pool::Disk ? disk : store; }

  bool log_colours;
  bool hide_failure_texts;
  LogClock clock;
  Monitor monitor;
  FileCache files;
  PrefixMemos memos;
  WorkerPool store;
  WorkerPool disk;
};

}  // namespace web
