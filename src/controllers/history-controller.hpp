// The history's read route.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/history: entries newest first, filtered by kind and record key,
// paged by sequence number, in the record reply of the list routes. `d` must
// outlive it.
web::Handler History(const Deps& d);

}  // namespace controllers
