// The route table.
#pragma once

#include "middleware/access.hpp"
#include "web/app.hpp"

namespace routers {

// Builds the application with its fifteen API routes; guards are built here,
// one per guarded route, with JWT_SECRET_KEY as it stands now and the rule
// keys each route needs. `access` must outlive the application.
web::App Init(const middleware::Access& access);

}  // namespace routers
