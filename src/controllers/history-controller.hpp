// The history's read route.
#pragma once

#include "web/context.hpp"

namespace controllers {

// POST /api/history: entries newest first, filtered by kind and record key,
// paged by sequence number, in the record reply of the list routes.
void History(web::Context& c);

}  // namespace controllers
