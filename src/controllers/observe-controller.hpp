// Health, readiness and metrics for balancers, orchestrators and Prometheus,
// built with the parts they use, which must outlive them.
#pragma once

#include "models/tallies.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "web/app.hpp"
#include "web/runtime.hpp"

namespace controllers {

// GET /healthz: 200 {"status":"ok"} whenever the process serves; touches no
// store.
web::Handler Healthz();

// GET /readyz: 200 {"database":"ok","redis":"ok"} when a database ping and a
// Redis PING each answer within their time limits, else 503 with the part
// that did not answer "down" (and one line naming its failure). Blocks on
// the stores: runs on a worker.
web::Handler Readyz(db::Pool& database, redis::Cache& cache);

// GET /metrics (behind middleware::MetricsGuard): the Prometheus text format
// 0.0.4 of the web layer's counts, the stores' figures and the app's
// tallies. Takes no store round trip.
web::Handler Metrics(web::Runtime& web, db::Pool& database, redis::Cache& cache,
                     const models::Tallies& tallies);

}  // namespace controllers
