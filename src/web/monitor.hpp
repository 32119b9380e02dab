// The live monitoring page at /dashboard and the figures behind it.
#pragma once

#include <chrono>

#include "web/context.hpp"

namespace web {

// Samples once now, then every second on a background thread. Later calls do
// nothing.
void start_monitor();
// GET /dashboard: JSON figures when Accept is exactly "application/json",
// else the HTML page.
void dashboard(Context& c);
// Called after each reply: counts it, so that memory freed by a load is given
// back once the server is quiet. The page measures response time itself (the
// round trip of its own requests), since the JSON figures have a fixed set of keys.
void monitor_note_request(std::chrono::nanoseconds took);

}  // namespace web
