// The route table.
#pragma once

#include "routers/parts.hpp"
#include "web/app.hpp"

namespace routers {

// Builds the application with its API routes: each route's guard (with the
// rule keys it needs) and handler are built here with the parts of `p` they
// use. Every part `p` names must outlive the application.
web::App Init(const Parts& p);

}  // namespace routers
