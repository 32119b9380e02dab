// What main builds once, at start, and keeps while the routes serve; the
// route table unpacks it, giving each handler and guard only the parts it
// uses.
#pragma once

#include "configs/keymap.hpp"
#include "helpers/jwt_generator.hpp"
#include "helpers/password-digest.hpp"
#include "middleware/access.hpp"
#include "middleware/metrics-gate.hpp"
#include "models/cached-lists.hpp"
#include "models/draw-model.hpp"
#include "models/login-model.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "web/runtime.hpp"

namespace routers {

struct Parts {
  db::Pool& database;
  redis::Cache& cache;
  const models::CachedLists& lists;     // the cached lists' policy, on `cache`
  const configs::Keymap& keymap;        // the identity cipher's table
  const helpers::TokenSettings& token;  // signs the login's token
  const middleware::Access& access;
  const helpers::PasswordHasher& passwords;  // makes and checks stored digests
  models::LoginQueues& logins;               // sign-ins waiting on the database
  models::DrawRuns& runs;                    // bulk runs in progress
  models::Tallies& tallies;  // what an operator watches: sign-ins, fills, history entries
  web::Runtime& web;         // the web layer's counts, for a metrics scrape
  const middleware::MetricsSettings& metrics;  // who may read /metrics
};

}  // namespace routers
