// The route table.
#pragma once

#include "web/app.hpp"

namespace routers {

// Builds the application with its fifteen API routes; guards are built here,
// one per guarded route, with JWT_SECRET_KEY as it stands now.
web::App Init();

}  // namespace routers
