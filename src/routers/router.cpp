#include "routers/router.hpp"

#include "controllers/admin-controller.hpp"
#include "controllers/adminrule-controller.hpp"
#include "controllers/draw-controller.hpp"
#include "controllers/history-controller.hpp"
#include "controllers/login-controller.hpp"
#include "controllers/observe-controller.hpp"
#include "controllers/session-controller.hpp"
#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"
#include "middleware/metrics-gate.hpp"
#include "middleware/middleware.hpp"
#include "web/context.hpp"

namespace routers {

web::App Init(const Parts& p) {
  db::Pool& database = p.database;
  const models::CachedLists& lists = p.lists;
  const configs::Keymap& keymap = p.keymap;
  const middleware::Access& access = p.access;
  models::Tallies& tallies = p.tallies;
  using entities::kAdminsKey, entities::kDay, entities::kGenerateKey, entities::kHistoryKey,
      entities::kNight, entities::kNoRights, entities::kRulesKey, entities::kWithdrawKey;
  // Read top to bottom: path, guard, handler, where it runs, local answer. Each
  // guarded route gets a guard of its own, built now, with the rule keys its
  // caller's group must list (checked under enforce only). `Inline` only for a
  // route whose guard and handler never wait on the database, the cache or
  // the disk. A local answer serves a list from the local copy of its cached
  // text without leaving the I/O thread; a miss runs the route as usual.
  const auto open = web::Guard{};
  const auto guarded = [&p](entities::Rights need) {
    return middleware::Protected(p.access, p.token, p.keymap, need);
  };
  constexpr auto blocking = web::Runs::Blocking;
  constexpr auto inline_ = web::Runs::Inline;
  // Under enforce the guard needs the access facts: /api/valid reads them
  // like a list's local answer, and goes to a worker when they are not at hand.
  const auto valid_runs = access.enforced() ? blocking : inline_;
  const auto valid_local =
      access.enforced() ? controllers::HomeLocal(keymap, lists, access) : web::LocalAnswer{};
  // Both draws' routes run the same handlers, each given its draw's name table.
  const auto draw_home = [&](const entities::DrawNames& n) {
    return controllers::DrawHome(n, database, lists, tallies);
  };
  const auto draw_local = [&](const entities::DrawNames& n) {
    return controllers::DrawHomeLocal(n, lists, access);
  };
  const auto draw_save = [&](const entities::DrawNames& n) {
    return controllers::DrawSave(n, database, lists, keymap, tallies);
  };
  const auto prize_save = [&](const entities::DrawNames& n) {
    return controllers::DrawPrizeSave(n, database, lists, keymap, tallies);
  };
  const auto generate = [&](const entities::DrawNames& n) {
    return controllers::DrawGenerate(n, database, lists, p.runs, keymap, tallies);
  };
  const auto day = kDay.rule_key;
  const auto night = kNight.rule_key;
  // clang-format off
  web::App app{{
      {{"POST"}, "/api/login", open, controllers::CheckLogin(database, p.logins, p.passwords, keymap, p.token, access, p.cache, tallies), blocking},
      {{"POST"}, "/api/valid", guarded(kNoRights), controllers::Home(keymap), valid_runs, valid_local},
      {{"POST"}, "/api/me", guarded(kNoRights), controllers::Me(database, keymap, access), blocking},
      {{"POST"}, "/api/alladmin", guarded(kAdminsKey), controllers::Adminhome(database, lists, tallies), blocking, controllers::AdminhomeLocal(lists, access)},
      {{"POST"}, "/api/detailadmin", guarded(kAdminsKey), controllers::AdminDetail(database), blocking},
      {{"POST"}, "/api/saveadmin", guarded(kAdminsKey), controllers::AdminSave(database, lists, keymap, access, p.passwords, tallies), blocking},
      {{"POST"}, "/api/alladminrule", guarded(kRulesKey), controllers::Adminrulehome(database, lists, tallies), blocking, controllers::AdminrulehomeLocal(lists, access)},
      {{"POST"}, "/api/saveadminrule", guarded(kRulesKey), controllers::AdminruleSave(database, lists, keymap, access, tallies), blocking},
      {{"POST"}, "/api/vexoday", guarded(day), draw_home(kDay), blocking, draw_local(kDay)},
      {{"POST"}, "/api/savevexoday", guarded(day), draw_save(kDay), blocking},
      {{"POST"}, "/api/savegeneratorvexoday", guarded(day), prize_save(kDay), blocking},
      {{"POST"}, "/api/generatornumber", guarded(day | kGenerateKey), generate(kDay), blocking},
      {{"POST"}, "/api/vexonight", guarded(night), draw_home(kNight), blocking, draw_local(kNight)},
      {{"POST"}, "/api/savevexonight", guarded(night), draw_save(kNight), blocking},
      {{"POST"}, "/api/savegeneratorvexonight", guarded(night), prize_save(kNight), blocking},
      {{"POST"}, "/api/generatornumbernight", guarded(night | kGenerateKey), generate(kNight), blocking},
      // The draw comes with the body: the handler checks its key.
      {{"POST"}, "/api/drawrange", guarded(kNoRights), controllers::DrawRange(database, access), blocking},
      {{"POST"}, "/api/drawtotal", guarded(kNoRights), controllers::DrawTotal(database, access), blocking},
      {{"POST"}, "/api/history", guarded(kHistoryKey), controllers::History(database), blocking},
      // For balancers and orchestrators: no token, no line unless they fail.
      {{"GET"}, "/healthz", open, controllers::Healthz(), inline_, {}, true},
      {{"GET"}, "/readyz", open, controllers::Readyz(database, p.cache), blocking, {}, true},
  }};
  // clang-format on
  // A removal needs the rights only enforce checks: under open, where any
  // token opens every route, it is an unknown path. The draw comes with the
  // body: the handler checks its key.
  if (access.enforced()) {
    app.routes.push_back({{"POST"},
                          "/api/withdrawdraw",
                          guarded(kWithdrawKey),
                          controllers::DrawWithdraw(database, lists, keymap, access, tallies),
                          blocking});
  }
  // Off unless a setting opens it: then as an unknown path to everyone else.
  if (p.metrics.on()) {
    app.routes.push_back({{"GET"},
                          "/metrics",
                          middleware::MetricsGuard(p.metrics, access),
                          controllers::Metrics(p.web, database, p.cache, tallies),
                          inline_});
  }
  app.client_of = [&access](const web::Context& c) { return access.ClientAddress(c); };
  app.from_trusted_proxy = [&access](const web::Context& c) { return access.FromTrustedProxy(c); };
  // Under enforce the monitoring page shows to loopback and the addresses
  // named for it only.
  if (access.enforced()) {
    app.dashboard_for = [&access](const web::Context& c) { return access.SeesDashboard(c); };
  }
  return app;
}

}  // namespace routers
