// vexo4d-backend: loads the environment, opens the database pool, builds the
// routes and serves HTTP on port 7071.
#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "configs/keymap.hpp"
#include "routers/router.hpp"
#include "store/store.hpp"
#include "web/app.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"

int main() {
  // Keep freed memory in the process: giving it back and faulting it in again
  // costs more than any request.
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  // A client that closes early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  if (!base::load_env_file(".env")) {
    std::fprintf(stderr, "Failed to load env file\n");
    return 2;
  }
  // The store: the database pool (one ping) and the Redis half.
  store::Opened stores = store::Open();
  if (!stores.store) {
    std::fprintf(stderr, "fatal error: %s\n", stores.fault.c_str());
    return 2;
  }
  // The cipher key table from VEXO4D_KEYMAP_FILE when set.
  if (const std::string fault = configs::LoadKeymapFile(); !fault.empty()) {
    base::log_line(fault);
    return 2;
  }

  // An empty signing key would let anyone forge a valid token.
  const char* key = std::getenv("JWT_SECRET_KEY");
  if (key == nullptr || std::string_view(key).empty()) {
    base::log_line("JWT_SECRET_KEY is empty or unset: refusing to start without a signing key");
    return 2;
  }

  // Time limits and caps of the transport; exits 2 on a bad setting.
  const auto limits = web::read_limits();
  if (!limits) return 2;

  const web::App app = routers::Init();
  web::start_background_tasks();
  const int status = web::serve(app, *limits, 7071);
  // serve() returns 0 only after a shutdown that answered every request: no
  // handler runs any more, so the store can end here.
  if (status == 0) stores.store.reset();
  // Background threads (log clock, monitor, idle workers) still run: leave
  // without running destructors.
  std::_Exit(status);
}
