#include "routers/router.hpp"

#include "controllers/admin-controller.hpp"
#include "controllers/adminrule-controller.hpp"
#include "controllers/draw-controller.hpp"
#include "controllers/history-controller.hpp"
#include "controllers/login-controller.hpp"
#include "controllers/observe-controller.hpp"
#include "controllers/vexoday-controller.hpp"
#include "controllers/vexonight-controller.hpp"
#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"
#include "middleware/metrics-gate.hpp"
#include "middleware/middleware.hpp"
#include "web/context.hpp"

namespace routers {

web::App Init(const controllers::Deps& d) {
  const middleware::Access& access = d.access;
  using entities::kAdminsKey, entities::kDay, entities::kGenerateKey, entities::kHistoryKey,
      entities::kNight, entities::kNoRights, entities::kRulesKey, entities::kWithdrawKey;
  // Read top to bottom: path, guard, handler, where it runs, local answer. Each
  // guarded route gets a guard of its own, built now, with the rule keys its
  // caller's group must list (checked under enforce only). `Inline` only for a
  // route whose guard and handler never wait on the database, the cache or
  // the disk. A local answer serves a list from the local copy of its cached
  // text without leaving the I/O thread; a miss runs the route as usual.
  const auto open = web::Guard{};
  const auto guarded = [&d](entities::Rights need) {
    return middleware::Protected(d.access, d.token, d.keymap, need);
  };
  constexpr auto blocking = web::Runs::Blocking;
  constexpr auto inline_ = web::Runs::Inline;
  // Under enforce the guard needs the access facts: /api/valid reads them
  // like a list's local answer, and goes to a worker when they are not at hand.
  const auto valid_runs = access.enforced() ? blocking : inline_;
  const auto valid_local = access.enforced() ? controllers::HomeLocal(d) : web::LocalAnswer{};
  const auto day = kDay.rule_key;
  const auto night = kNight.rule_key;
  // clang-format off
  web::App app{{
      {{"POST"}, "/api/login", open, controllers::CheckLogin(d), blocking},
      {{"POST"}, "/api/valid", guarded(kNoRights), controllers::Home(d), valid_runs, valid_local},
      {{"POST"}, "/api/me", guarded(kNoRights), controllers::Me(d), blocking},
      {{"POST"}, "/api/alladmin", guarded(kAdminsKey), controllers::Adminhome(d), blocking, controllers::AdminhomeLocal(d)},
      {{"POST"}, "/api/detailadmin", guarded(kAdminsKey), controllers::AdminDetail(d), blocking},
      {{"POST"}, "/api/saveadmin", guarded(kAdminsKey), controllers::AdminSave(d), blocking},
      {{"POST"}, "/api/alladminrule", guarded(kRulesKey), controllers::Adminrulehome(d), blocking, controllers::AdminrulehomeLocal(d)},
      {{"POST"}, "/api/saveadminrule", guarded(kRulesKey), controllers::AdminruleSave(d), blocking},
      {{"POST"}, "/api/vexoday", guarded(day), controllers::Vexodayhome(d), blocking, controllers::VexodayhomeLocal(d)},
      {{"POST"}, "/api/savevexoday", guarded(day), controllers::VexodaySave(d), blocking},
      {{"POST"}, "/api/savegeneratorvexoday", guarded(day), controllers::VexodayGeneratorSave(d), blocking},
      {{"POST"}, "/api/generatornumber", guarded(day | kGenerateKey), controllers::VexodayGeneratorNumber(d), blocking},
      {{"POST"}, "/api/vexonight", guarded(night), controllers::Vexonighthome(d), blocking, controllers::VexonighthomeLocal(d)},
      {{"POST"}, "/api/savevexonight", guarded(night), controllers::VexonightSave(d), blocking},
      {{"POST"}, "/api/savegeneratorvexonight", guarded(night), controllers::VexonightGeneratorSave(d), blocking},
      {{"POST"}, "/api/generatornumbernight", guarded(night | kGenerateKey), controllers::VexonightGeneratorNumber(d), blocking},
      // The draw comes with the body: the handler checks its key.
      {{"POST"}, "/api/drawrange", guarded(kNoRights), controllers::DrawRange(d), blocking},
      {{"POST"}, "/api/history", guarded(kHistoryKey), controllers::History(d), blocking},
      // For balancers and orchestrators: no token, no line unless they fail.
      {{"GET"}, "/healthz", open, controllers::Healthz(), inline_, {}, true},
      {{"GET"}, "/readyz", open, controllers::Readyz(d), blocking, {}, true},
  }};
  // clang-format on
  // A removal needs the rights only enforce checks: under open, where any
  // token opens every route, it is an unknown path. The draw comes with the
  // body: the handler checks its key.
  if (access.enforced()) {
    app.routes.push_back({{"POST"},
                          "/api/withdrawdraw",
                          guarded(kWithdrawKey),
                          controllers::DrawWithdraw(d),
                          blocking});
  }
  // Off unless a setting opens it: then as an unknown path to everyone else.
  if (d.metrics.on()) {
    app.routes.push_back({{"GET"},
                          "/metrics",
                          middleware::MetricsGuard(d.metrics, access),
                          controllers::Metrics(d),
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
