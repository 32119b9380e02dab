// vexo4d-backend: loads the environment, builds the owners of the process's
// state layer by layer (store, web, app), builds the routes and serves HTTP on
// port 7071.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "configs/keymap.hpp"
#include "controllers/deps.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/jwt_generator.hpp"
#include "middleware/access.hpp"
#include "middleware/metrics-gate.hpp"
#include "models/access-model.hpp"
#include "models/draw-model.hpp"
#include "models/history-model.hpp"
#include "models/login-model.hpp"
#include "routers/router.hpp"
#include "store/runtime.hpp"
#include "web/app.hpp"
#include "web/limits.hpp"
#include "web/request_log.hpp"
#include "web/runtime.hpp"
#include "web/server.hpp"

namespace {

// Start-up, then serving; every owner it builds has ended when it returns.
int start_and_serve() {
  if (!base::load_env_file(".env")) {
    std::fprintf(stderr, "Failed to load env file\n");
    return 2;
  }
  // The log format first: every line after this one is written in it.
  bool json_logs = false;
  if (const std::string fault = web::read_log_format(json_logs); !fault.empty()) {
    base::log_line(fault, base::Level::error);
    return 2;
  }
  if (json_logs) base::use_json_lines();
  // The store: the database pool (one ping) and the Redis half.
  store::Settings store_settings;
  std::string store_fault = store::ReadSettings(store_settings);
  store::Opened stores;
  if (store_fault.empty()) {
    stores = store::Open(store_settings, entities::kFilledLists);
    store_fault = stores.fault;
  }
  if (!stores.store) {
    std::fprintf(stderr, "fatal error: %s\n", store_fault.c_str());
    return 2;
  }
  // The cipher key table from VEXO4D_KEYMAP_FILE when set.
  auto keymap = configs::LoadKeymap();
  if (!keymap.keymap) {
    base::log_line(keymap.error);
    return 2;
  }

  // The token's signing key (never empty) and lifetime.
  helpers::TokenSettings token;
  if (const std::string fault = helpers::ReadTokenSettings(token); !fault.empty()) {
    base::log_line(fault);
    return 2;
  }

  // Time limits and caps of the transport.
  web::Limits limits;
  if (const std::string fault = web::read_limits(limits); !fault.empty()) {
    base::log_line(fault);
    return 2;
  }
  // Access control: open (the token alone) or enforced, and its limits.
  middleware::AccessSettings access_settings;
  if (const std::string fault = middleware::ReadAccessSettings(access_settings); !fault.empty()) {
    base::log_line(fault);
    return 2;
  }
  access_settings.signing_key = token.key;
  // Who may read /metrics (off unless set).
  middleware::MetricsSettings metrics;
  if (const std::string fault = middleware::ReadMetricsSettings(metrics); !fault.empty()) {
    base::log_line(fault);
    return 2;
  }

  // Worker pools, log clock, monitor and caches; their threads end with it.
  // Under enforce a 500 shows a reference, not the store's text.
  web::Runtime web_runtime({.log_colours = web::log_colours_wanted(),
                            .hide_failure_texts = access_settings.enforce,
                            .json_logs = json_logs,
                            .count_requests = metrics.on()});
  // The app's parts; they end first, while the pools and stores they use
  // still live.
  db::Pool& database = *stores.store->database;
  redis::Cache& cache = *stores.store->cache;
  const configs::Keymap keymap_table = std::move(*keymap.keymap);
  models::LoginStamps stamps;
  models::DrawRuns runs;
  models::Tallies tallies;
  const middleware::Access access(std::move(access_settings), database, cache);
  if (access.enforced()) base::log_line(access.StartLine());
  // Rows already there when the history is first used get their baseline
  // entries before the first request, so a verification covers them at once.
  // Saves cannot go without the history; reads can, so serving goes on.
  if (const auto baseline = models::HistoryBaseline(database, &tallies); !baseline) {
    base::log_line("History: no baseline written: " + baseline.fault().text);
  }
  // Every change of an account or group moves this version with it: without
  // its table (a schema older than the server) those saves fail, so say so now.
  if (const auto version = models::Fetch_accessVersion(database); !version) {
    base::log_line(
        "access: the version of accounts and groups cannot be read (apply "
        "db/schema.sql; until then saves of accounts and groups fail): " +
        version.fault().text);
  }
  const controllers::Deps deps{database, cache, keymap_table, token,       access,
                               stamps,   runs,  tallies,      web_runtime, metrics};
  const web::App app = routers::Init(deps);
  web::Server server(web_runtime, app, limits);
  switch (server.serve(7071)) {
    case web::Served::drained:
      // Every owner ends here in the reverse order of its making: the
      // server's, the app's parts, the web layer's (its
      // workers are idle: the last request was answered) and the store's
      // (links closed, threads joined).
      return 0;
    case web::Served::cut:
      // Workers may still be inside handlers that use every owner: none may
      // end under them.
      std::_Exit(1);
    case web::Served::failed:
      break;
  }
  return 1;
}

}  // namespace

int main() {
  // Keep freed memory in the process: giving it back and faulting it in again
  // costs more than any request.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // A client that closes early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const int status = start_and_serve();
  if (status == 0) base::log_line(web::kShutDownLine);
  return status;
}
