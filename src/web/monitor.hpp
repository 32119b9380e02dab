// The live monitoring page at /dashboard and the figures behind it.
#pragma once

#include <chrono>

#include "web/context.hpp"

namespace web {

// Samples once now, then every second on a background thread.
void start_monitor();
// GET /dashboard: JSON figures when Accept is exactly "application/json",
// else the HTML page.
void dashboard(Context& c);
// Records one reply's duration for the page's response-time chart.
void monitor_note_request(std::chrono::nanoseconds took);

}  // namespace web
