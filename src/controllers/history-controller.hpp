// The history's read route.
#pragma once

#include "store/db.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/history: entries newest first, filtered by kind and record key,
// paged by sequence number, in the record reply of the list routes.
// `database` must outlive it.
web::Handler History(db::Pool& database);

}  // namespace controllers
