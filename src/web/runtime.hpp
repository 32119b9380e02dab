// The web layer's state, owned in one place: the worker pools, the log clock,
// colours and format, the request counts, the monitor, the static files' cache and the prefix
// memos. main builds one (after the store's, before the routes), hands it to the server, and it
// ends after serving; its destructor stops and joins every thread it started. The parts that use it
// are handed it (or the piece they use) by reference: the server, the chain (web::handle), the
// hand-offs to a worker; a request carries its prefix memos (Context::prefix_memos). Nothing finds
// it on its own, so two may live in one process, each serving its own.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "web/limits.hpp"
#include "web/metrics.hpp"
#include "web/monitor.hpp"
#include "web/prefix.hpp"
#include "web/request_log.hpp"
#include "web/static_cache.hpp"
#include "web/workers.hpp"

namespace web {

// Where the console's built pages are, from the working directory.
inline constexpr std::string_view kDefaultPages = "sveltemdb/public";

struct RuntimeSettings {
  WorkerLimits store{};  // 16, up to 128
  WorkerLimits disk{.usual = 4, .most = 16, .stall = std::chrono::milliseconds(20)};
  bool log_colours = false;  // main: log_colours_wanted(), read once at start
  // A 500 for an unexpected failure shows a reference instead of the
  // failure's text, which only the log holds (web/replies.hpp).
  bool hide_failure_texts = false;
  // The folder of static files (the console's pages), copied by the
  // runtime; main: VEXO4D_PAGES.
  std::string_view pages = kDefaultPages;
  // One json object per request line, and an X-Request-Id on every reply
  // (main: read_log_format(), read once at start).
  bool json_logs = false;
  // Count requests by route for /metrics (main: on when a metrics setting
  // opens the route); off, nobody could read them, so nothing is counted.
  bool count_requests = false;
};

struct Runtime;

// The web layer's families for a scrape: requests by route and status, their
// durations, the connections open and those refused by kind.
void write_web_metrics(PromText& out, const Runtime& web);

struct Runtime {
  explicit Runtime(const RuntimeSettings& settings = {});
  // Stops the worker pools (after the jobs in progress), then the rest.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  WorkerPool& pool(Pool which) { return which == Pool::Disk ? disk : store; }

  bool log_colours;
  bool hide_failure_texts;
  std::string pages;  // the static files' folder
  bool json_logs;
  bool count_requests;
  HttpCounts http;  // bound by web::Server when count_requests
  // The serving server's connection counts, for a scrape; null while none
  // serves (set and cleared by web::Server).
  std::atomic<const Admissions*> admissions{nullptr};
  LogClock clock;
  Monitor monitor;
  FileCache files;
  PrefixMemos memos;
  WorkerPool store;
  WorkerPool disk;
};

}  // namespace web
