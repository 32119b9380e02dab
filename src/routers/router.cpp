#include "routers/router.hpp"

#include "controllers/admin-controller.hpp"
#include "controllers/adminrule-controller.hpp"
#include "controllers/login-controller.hpp"
#include "controllers/vexoday-controller.hpp"
#include "controllers/vexonight-controller.hpp"
#include "middleware/middleware.hpp"
#include "web/context.hpp"

namespace routers {
web::App Init() {
  // Read top to bottom: path, guard, handler. Each guarded route gets a guard
  // of its own, built now.
  const auto open = web::Guard{};
  const auto guarded = [] { return middleware::JWTProtected(); };
  return web::App{{
      {{"POST"}, "/api/login", open, controllers::CheckLogin},
      {{"POST"}, "/api/valid", guarded(), controllers::Home},
      {{"POST"}, "/api/alladmin", guarded(), controllers::Adminhome},
      {{"POST"}, "/api/detailadmin", guarded(), controllers::AdminDetail},
      {{"POST"}, "/api/saveadmin", guarded(), controllers::AdminSave},
      {{"POST"}, "/api/alladminrule", guarded(), controllers::Adminrulehome},
      {{"POST"}, "/api/saveadminrule", guarded(), controllers::AdminruleSave},
      {{"POST"}, "/api/vexoday", guarded(), controllers::Vexodayhome},
      {{"POST"}, "/api/savevexoday", guarded(), controllers::VexodaySave},
      {{"POST"}, "/api/savegeneratorvexoday", guarded(), controllers::VexodayGeneratorSave},
      {{"POST"}, "/api/generatornumber", guarded(), controllers::VexodayGeneratorNumber},
      {{"POST"}, "/api/vexonight", guarded(), controllers::Vexonighthome},
      {{"POST"}, "/api/savevexonight", guarded(), controllers::VexonightSave},
      {{"POST"}, "/api/savegeneratorvexonight", guarded(), controllers::VexonightGeneratorSave},
      {{"POST"}, "/api/generatornumbernight", guarded(), controllers::VexonightGeneratorNumber},
  }};
}

}  // namespace routers
