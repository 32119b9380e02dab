/*
 * Answers liveness, readiness and metrics requests. Each factory returns a lambda that captures
 * its parts by reference, so the work is done per request and not when the route is built.
 * Readiness probes the database, then Redis, logs a failed probe and folds both results into one
 * status. Metrics gathers figures from the web layer, the tallies, the pool and the cache into one
 * text buffer, sent at the end.
 */
#include "controllers/observe-controller.hpp"

#include <string>

#include "base/json.hpp"
#include "base/log.hpp"
#include "web/metrics.hpp"
#include "web/runtime.hpp"

#ifndef VEXO4D_VERSION
// A build that defines no version still compiles and shows "unknown" as the version label of
// vexo4d_build_info.
#define VEXO4D_VERSION "unknown"
#endif

namespace controllers {
namespace {

// Samples are doubles: a count is exact up to 2^53 and may be rounded beyond that.
double n(std::uint64_t value) { return static_cast<double>(value); }

// Relaxed order is enough because each tally is read on its own; tallies in one scrape may come
// from slightly different moments.
double n(const std::atomic<std::uint64_t>& value) {
  return static_cast<double>(value.load(std::memory_order_relaxed));
}

// Writes the family's header, then its single unlabelled sample. It does not suit a family with
// several samples, as each call writes the header again.
void counter(web::PromText& out, std::string_view name, std::string_view help, double value) {
  out.family(name, "counter", help);
  out.sample(name, value);
}

void gauge(web::PromText& out, std::string_view name, std::string_view help, double value) {
  out.family(name, "gauge", help);
  out.sample(name, value);
}

// A failed check's line: what failed, and the request's id when it has one.
void log_down(const web::Context& c, std::string_view part, const store::Fault& fault) {
  std::string line = "readyz: " + std::string(part) + " down";
  if (!c.request_id.empty()) line += " (request " + c.request_id + ")";
  base::log_line(line + ": " + fault.text, base::Level::error);
}

}  // namespace

web::Handler Healthz() {
  return [](web::Context& c) { web::reply_json(c, 200, R"({"status":"ok"})"); };
}

web::Handler Readyz(db::Pool& database, redis::Cache& cache) {
  return [&database, &cache](web::Context& c) {
    const auto db_up = db::ping(database);
    if (!db_up) log_down(c, "database", db_up.fault());
    // Redis is pinged even when the database failed, so one answer shows the state of both.
    const auto redis_up = redis::PingRedis(cache);
    if (!redis_up) log_down(c, "redis", redis_up.fault());
    const auto state = [](bool up) { return up ? "\"ok\"" : "\"down\""; };
    // The closing brace is added only in the reply, so that optional fields can still be appended.
    // With only Redis failing, the text here is {"database":"ok","redis":"down".
    std::string body = std::string(R"({"database":)") + state(bool(db_up)) + R"(,"redis":)" +
                       state(bool(redis_up));
    // Which node and which primary, where the settings give a choice (a
    // database node list, Redis Sentinels).
    if (const std::string node = db::node_in_use(database); !node.empty()) {
      body += R"(,"database_node":)" + base::json::quote(node);
    }
    if (const std::string primary = redis::Primary(cache); !primary.empty()) {
      body += R"(,"redis_primary":)" + base::json::quote(primary);
    }
    // Both must be up for a 200: a database that answers beside a Redis that does not gives 503.
    web::reply_json(c, db_up && redis_up ? 200 : 503, body + "}");
  };
}

web::Handler Metrics(web::Runtime& web, db::Pool& database, redis::Cache& cache,
                     const models::Tallies& tallies) {
  return [&web, &database, &cache, &tallies](web::Context& c) {
    web::PromText out;
    web::write_web_metrics(out, web);

    const models::Tallies& t = tallies;
    // One header serves three samples that differ only in their outcome label.
    out.family("vexo4d_logins_total", "counter", "Sign-ins by outcome.");
    out.sample("vexo4d_logins_total", {{"outcome", "success"}}, n(t.logins_success));
    out.sample("vexo4d_logins_total", {{"outcome", "wrong"}}, n(t.logins_wrong));
    out.sample("vexo4d_logins_total", {{"outcome", "throttled"}}, n(t.logins_throttled));
    counter(out, "vexo4d_list_fills_total", "Lists read from the database on a cache miss.",
            n(t.list_fills));
    counter(out, "vexo4d_history_entries_written_total",
            "History entries committed by this process (baseline entries included).",
            n(t.history_entries));

    const db::PoolFigures pool = db::figures(database);
    gauge(out, "vexo4d_db_links_open", "Database links open (in use or idle).", n(pool.open));
    gauge(out, "vexo4d_db_links_in_use", "Database links lent to requests now.", n(pool.in_use));
    counter(out, "vexo4d_db_link_waits_total",
            "Requests that waited for a free database link (all in use).", n(pool.waits));
    counter(out, "vexo4d_db_link_waits_failed_total",
            "Of those, the ones that got none within VEXO4D_DB_POOL_WAIT.", n(pool.waits_gave_up));

    const redis::CacheFigures figures = redis::Figures(cache);
    counter(out, "vexo4d_redis_failures_total",
            "Redis operations that got no answer in time or no link.", n(figures.failures));
    counter(out, "vexo4d_redis_deletions_kept_total",
            "Cache deletions that did not reach Redis, kept for a retry.",
            n(figures.deletions_kept));
    gauge(out, "vexo4d_redis_deletions_pending", "Kept deletions that have not reached Redis yet.",
          n(figures.deletions_pending));
    counter(out, "vexo4d_redis_local_copy_hits_total", "Cached reads answered from a local copy.",
            n(figures.local_hits));
    counter(out, "vexo4d_redis_local_copy_misses_total",
            "Cached reads that went to Redis (no local copy could answer).",
            n(figures.store_reads));

    // The information is in the version label; the value is a constant.
    out.family("vexo4d_build_info", "gauge", "The running build; always 1.");
    out.sample("vexo4d_build_info", {{"version", VEXO4D_VERSION}}, 1);
    web::reply(c, 200, std::string(web::kPromContentType), std::move(out.text));
  };
}

}  // namespace controllers
