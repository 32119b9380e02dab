// Who may read GET /metrics: nobody unless a setting turns it on, then
// loopback clients (VEXO4D_METRICS=local) and/or any client presenting the
// bearer token of VEXO4D_METRICS_TOKEN. Everyone else gets the 404 of an
// unknown path, so the route is not seen to exist.
#pragma once

#include <string>

#include "middleware/access.hpp"
#include "web/app.hpp"

namespace middleware {

struct MetricsSettings {
  bool local = false;  // loopback clients may read
  std::string token;   // empty: no token opens it
  bool on() const { return local || !token.empty(); }
};

// Reads VEXO4D_METRICS (unset or empty: off; "local") and
// VEXO4D_METRICS_TOKEN (16 to 256 visible characters, no space) once, at
// start; empty, or the line naming the setting whose value is refused (the
// token's own text is never in it).
std::string ReadMetricsSettings(MetricsSettings& out);

// The guard of /metrics: lets a loopback client through when `local` (the
// client address as `access` reads it, so a request a trusted proxy
// forwarded counts as its client's), or a request whose
// "Authorization: Bearer ..." matches the token (compared in constant time);
// else throws the 404 of an unknown path.
web::Guard MetricsGuard(const MetricsSettings& settings, const Access& access);

}  // namespace middleware
