// The route table.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace routers {

// Builds the application with its API routes: each route's guard (with the
// rule keys it needs) and handler are built here with the parts of `d` they
// use. `d` and every part it names must outlive the application.
web::App Init(const controllers::Deps& d);

}  // namespace routers
