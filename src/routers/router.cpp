#include "routers/router.hpp"

#include "controllers/admin-controller.hpp"
#include "controllers/adminrule-controller.hpp"
#include "controllers/draw-controller.hpp"
#include "controllers/history-controller.hpp"
#include "controllers/login-controller.hpp"
#include "controllers/vexoday-controller.hpp"
#include "controllers/vexonight-controller.hpp"
#include "middleware/middleware.hpp"
#include "web/context.hpp"

namespace routers {
web::App Init() {
  // Read top to bottom: path, guard, handler, where it runs, local answer. Each
  // guarded route gets a guard of its own, built now. `Inline` only for a
  // route whose guard and handler never wait on the database, the cache or
  // the disk. A local answer serves a list from the local copy of its cached
  // text without leaving the I/O thread; a miss runs the route as usual.
  const auto open = web::Guard{};
  const auto guarded = [] { return middleware::JWTProtected(); };
  constexpr auto blocking = web::Runs::Blocking;
  constexpr auto inline_ = web::Runs::Inline;
  // clang-format off
  return web::App{{
      {{"POST"}, "/api/login", open, controllers::CheckLogin, blocking},
      {{"POST"}, "/api/valid", guarded(), controllers::Home, inline_},
      {{"POST"}, "/api/alladmin", guarded(), controllers::Adminhome, blocking, controllers::AdminhomeLocal},
      {{"POST"}, "/api/detailadmin", guarded(), controllers::AdminDetail, blocking},
      {{"POST"}, "/api/saveadmin", guarded(), controllers::AdminSave, blocking},
      {{"POST"}, "/api/alladminrule", guarded(), controllers::Adminrulehome, blocking, controllers::AdminrulehomeLocal},
      {{"POST"}, "/api/saveadminrule", guarded(), controllers::AdminruleSave, blocking},
      {{"POST"}, "/api/vexoday", guarded(), controllers::Vexodayhome, blocking, controllers::VexodayhomeLocal},
      {{"POST"}, "/api/savevexoday", guarded(), controllers::VexodaySave, blocking},
      {{"POST"}, "/api/savegeneratorvexoday", guarded(), controllers::VexodayGeneratorSave, blocking},
      {{"POST"}, "/api/generatornumber", guarded(), controllers::VexodayGeneratorNumber, blocking},
      {{"POST"}, "/api/vexonight", guarded(), controllers::Vexonighthome, blocking, controllers::VexonighthomeLocal},
      {{"POST"}, "/api/savevexonight", guarded(), controllers::VexonightSave, blocking},
      {{"POST"}, "/api/savegeneratorvexonight", guarded(), controllers::VexonightGeneratorSave, blocking},
      {{"POST"}, "/api/generatornumbernight", guarded(), controllers::VexonightGeneratorNumber, blocking},
      {{"POST"}, "/api/drawrange", guarded(), controllers::DrawRange, blocking},
      {{"POST"}, "/api/history", guarded(), controllers::History, blocking},
  }};
  // clang-format on
}

}  // namespace routers
