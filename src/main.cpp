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

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "configs/keymap.hpp"
#include "entities/cache-keys.hpp"
#include "middleware/access.hpp"
#include "models/history-model.hpp"
#include "routers/router.hpp"
#include "routers/runtime.hpp"
#include "store/runtime.hpp"
#include "web/app.hpp"
#include "web/limits.hpp"
#include "web/runtime.hpp"
#include "web/server.hpp"

namespace {

// Start-up, then serving; every owner it builds has ended when it returns.
int start_and_serve() {
  if (!base::load_env_file(".env")) {
    std::fprintf(stderr, "Failed to load env file\n");
    return 2;
  }
  // The store: the database pool (one ping) and the Redis half.
  store::Opened stores = store::Open(entities::kFilledLists);
  if (!stores.store) {
    std::fprintf(stderr, "fatal error: %s\n", stores.fault.c_str());
    return 2;
  }
  // The cipher key table from VEXO4D_KEYMAP_FILE when set.
  auto keymap = configs::LoadKeymap();
  if (!keymap.keymap) {
    base::log_line(keymap.error);
    return 2;
  }

  // An empty signing key would let anyone forge a valid token.
  const char* key = std::getenv("JWT_SECRET_KEY");
  if (key == nullptr || std::string_view(key).empty()) {
    base::log_line("JWT_SECRET_KEY is empty or unset: refusing to start without a signing key");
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

  // Worker pools, log clock, monitor and caches; their threads end with it.
  web::Runtime web_runtime({.log_colours = web::log_colours_wanted()});
  // The key table, login stamps and bulk runs; it ends first, while the
  // pools and stores it uses still live.
  const routers::Runtime app_runtime(std::move(*keymap.keymap));
  const middleware::Access access(std::move(access_settings));
  if (access.enforced()) base::log_line(access.StartLine());
  // Rows already there when the history is first used get their baseline
  // entries before the first request, so a verification covers them at once.
  // Saves cannot go without the history; reads can, so serving goes on.
  try {
    models::HistoryBaseline();
  } catch (const base::Abort& a) {
    base::log_line("History: no baseline written: " + a.text);
  }
  const web::App app = routers::Init(access);
  web::Server server(web_runtime, app, limits);
  switch (server.serve(7071)) {
    case web::Served::drained:
      // Every owner ends here in the reverse order of its making: the
      // server's, the access facts' memo, the app's, the web layer's (its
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
