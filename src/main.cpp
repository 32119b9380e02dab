// vexo4d-backend: loads the environment, reads and checks every setting,
// builds the owners of the process's state layer by layer (store, web, app),
// builds the routes and serves HTTP (on 0.0.0.0:7071 unless VEXO4D_LISTEN
// says otherwise).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "base/service_manager.hpp"
#include "base/settings.hpp"
#include "configs/keymap.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/password-digest.hpp"
#include "middleware/access.hpp"
#include "middleware/metrics-gate.hpp"
#include "models/cached-lists.hpp"
#include "models/draw-model.hpp"
#include "models/history-model.hpp"
#include "models/login-model.hpp"
#include "models/schema-model.hpp"
#include "routers/router.hpp"
#include "store/redis.hpp"
#include "store/runtime.hpp"
#include "web/app.hpp"
#include "web/limits.hpp"
#include "web/request_log.hpp"
#include "web/runtime.hpp"
#include "web/server.hpp"

namespace {

// Every line that stops the start has this one form, timestamped as the
// others; the exit status says the start failed.
int fatal(std::string_view text) {
  base::log_line("fatal error: " + std::string(text), base::Level::error);
  return 2;
}

// Every setting, read and checked before any store is reached, so that a bad
// one stops the start whatever state the stores are in.
struct Settings {
  bool json_logs = false;
  middleware::AccessSettings access;
  store::Settings store;
  std::optional<configs::Keymap> keymap;
  helpers::TokenSettings token;
  web::Limits limits;
  web::Listen listen;
  std::string pages;
  middleware::MetricsSettings metrics;
};

// Reads them into `out`; the fault's text when one stops the start. What is
// kept but odd is logged, one line each.
std::string read_settings(Settings& out) {
  // The log format first: every line after this one is written in it.
  if (std::string fault = web::read_log_format(out.json_logs); !fault.empty()) return fault;
  if (out.json_logs) base::use_json_lines();
  // Access control first: under enforce odd values of settings are refused.
  if (std::string fault = middleware::ReadAccessSettings(out.access); !fault.empty()) return fault;
  const base::OddValues odd = out.access.enforce ? base::OddValues::refuse : base::OddValues::keep;
  base::Warnings warnings;
  if (std::string fault = store::ReadSettings(
          out.store, [](const char* name) { return base::env(name); }, odd, warnings);
      !fault.empty()) {
    return fault;
  }
  // The cipher key table from VEXO4D_KEYMAP_FILE when set.
  auto keymap = configs::LoadKeymap();
  if (!keymap.keymap) return keymap.error;
  out.keymap = std::move(keymap.keymap);
  // The token's signing key (never empty) and lifetime.
  if (std::string fault = helpers::ReadTokenSettings(out.token, odd, warnings); !fault.empty()) {
    return fault;
  }
  out.access.signing_key = out.token.key;
  // Time limits and caps of the transport, and where it listens.
  if (std::string fault = web::read_limits(out.limits); !fault.empty()) return fault;
  if (std::string fault = web::read_listen(out.listen); !fault.empty()) return fault;
  // The console's pages: without them the API still serves.
  out.pages = base::env("VEXO4D_PAGES");
  if (out.pages.empty()) out.pages = web::kDefaultPages;
  if (std::error_code ec; !std::filesystem::is_directory(out.pages, ec)) {
    warnings.push_back("pages: no folder \"" + out.pages +
                       "\" (VEXO4D_PAGES, from the working directory): the console answers 404 "
                       "until its pages are built there (npm run build in sveltemdb)");
  }
  // Who may read /metrics (off unless set).
  if (std::string fault = middleware::ReadMetricsSettings(out.metrics); !fault.empty()) {
    return fault;
  }
  for (const auto& line : warnings) base::log_line(line);
  return {};
}

// The store opened and its schema checked; null (the fault logged) when the
// server must not start.
std::unique_ptr<store::Runtime> open_store(const store::Settings& settings) {
  store::Opened stores = store::Open(settings, models::CachedLists::Reset());
  if (!stores.store) {
    fatal(stores.fault);
    return nullptr;
  }
  // The tables must be those this server was built for: older ones fail
  // saves in ways no reply explains, newer ones may mean what it cannot know.
  if (const auto schema = models::ReadSchemaState(*stores.store->database); !schema) {
    fatal("the schema's version cannot be read: " + schema.fault().text);
    return nullptr;
  } else if (const std::string fault = models::SchemaStartFault(*schema); !fault.empty()) {
    fatal(fault);
    return nullptr;
  }
  // Redis down is no reason to stop: saves go on, lists fail until it answers.
  if (const auto pong = redis::PingRedis(*stores.store->cache); !pong) {
    const bool sentinels = !settings.cache.sentinels.empty();
    base::log_line("redis: " + (sentinels ? settings.cache.master : settings.cache.address) +
                   (sentinels ? " (DB_REDIS_SENTINELS)" : " (DB_REDIS_HOST)") +
                   " does not answer at start: " + pong.fault().text +
                   "; serving on, lists answer 500 until it does");
  }
  return std::move(stores.store);
}

// Builds the owners over the store in layer order and serves; every owner
// it builds has ended when it returns (unless the serving was cut short).
int serve(Settings& settings, store::Runtime& store) {
  // Worker pools, log clock, monitor and caches; their threads end with it.
  // Under enforce a 500 shows a reference, not the store's text.
  web::Runtime web_runtime({.log_colours = web::log_colours_wanted(),
                            .hide_failure_texts = settings.access.enforce,
                            .pages = settings.pages,
                            .json_logs = settings.json_logs,
                            .count_requests = settings.metrics.on()});
  // The app's parts; they end first, while the pools and stores they use
  // still live.
  db::Pool& database = *store.database;
  redis::Cache& cache = *store.cache;
  const configs::Keymap keymap = std::move(*settings.keymap);
  models::LoginQueues logins;
  models::DrawRuns runs;
  models::Tallies tallies;
  const models::CachedLists lists(cache, runs);
  const middleware::Access access(std::move(settings.access), database, lists);
  if (access.enforced()) base::log_line(access.StartLine());
  // Password hashing: argon2id under enforce (MD5 under open), on as many
  // slots as cores, each waited for as long as a database link is.
  helpers::HashSlots hash_slots(helpers::HashSlots::ForThisMachine(),
                                settings.store.database.pool_wait);
  const auto made_hasher = helpers::PasswordHasher::Make(
      access.enforced() ? helpers::DigestForm::argon2id : helpers::DigestForm::md5, hash_slots);
  if (!made_hasher.hasher) return fatal(made_hasher.fault);
  // Rows already there when the history is first used get their baseline
  // entries before the first request, so a verification covers them at once.
  // Saves cannot go without the history; reads can, so serving goes on.
  if (const auto baseline = models::HistoryBaseline(database, &tallies); !baseline) {
    base::log_line("History: no baseline written: " + baseline.fault().text);
  }
  const routers::Parts parts{
      database, cache, lists,   keymap,      settings.token,  access, *made_hasher.hasher,
      logins,   runs,  tallies, web_runtime, settings.metrics};
  const web::App app = routers::Init(parts);
  web::Server server(web_runtime, app, settings.limits);
  // A unit of Type=notify is started once the listener is open.
  const web::ServeHooks hooks{
      .listening = [] { base::notify_service_manager("READY=1"); },
      .stopping = [] { base::notify_service_manager("STOPPING=1"); },
  };
  switch (server.serve(settings.listen, hooks)) {
    case web::Served::drained:
      // Every owner ends here in the reverse order of its making: the
      // server's, the app's parts, the web layer's (its
      // workers are idle: the last request was answered); the store's
      // (links closed, threads joined) in the caller.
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

// Start-up, then serving; every owner it builds has ended when it returns.
int start_and_serve() {
  if (!base::load_env_file(".env")) return fatal("Failed to load env file");
  Settings settings;
  if (const std::string fault = read_settings(settings); !fault.empty()) return fatal(fault);
  // The store: the database pool (one ping) and the Redis half.
  const std::unique_ptr<store::Runtime> store = open_store(settings.store);
  if (!store) return 2;
  return serve(settings, *store);
}

}  // namespace

int main() {
  // The allocator keeps its own thresholds: fixed high ones (to keep freed
  // memory for the next request) made each worker arena keep the largest
  // size it ever reached, which malloc_trim does not give back, so idle
  // memory grew with every larger list.
  // A client that closes early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const int status = start_and_serve();
  if (status == 0) base::log_line(web::kShutDownLine);
  return status;
}
