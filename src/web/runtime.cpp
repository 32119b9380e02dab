/*
 * Sets up the web layer's shared state from its settings, reports its counters for a scrape, and
 * on destruction ends both worker pools before any member goes.
 */
#include "web/runtime.hpp"

namespace web {

Runtime::Runtime(const RuntimeSettings& settings)
    : log_colours(settings.log_colours),
      hide_failure_texts(settings.hide_failure_texts),
      pages(settings.pages),
      json_logs(settings.json_logs),
      count_requests(settings.count_requests),
      store(settings.store),
      disk(settings.disk) {}

void write_web_metrics(PromText& out, const Runtime& web) {
  write_http_counts(out, web.http);
  // Loaded once, so the null check and the reads below use the same pointer. With no server the
  // families still appear, at zero.
  const Admissions* a = web.admissions.load();
  out.family("vexo4d_connections_open", "gauge", "Client connections open now.");
  out.sample("vexo4d_connections_open",
             a == nullptr ? 0.0 : static_cast<double>(a->open.load(std::memory_order_relaxed)));
  out.family("vexo4d_refusals_total", "counter",
             "Connections refused or closed, and requests refused, by the transport's limits, "
             "by kind.");
  // The index serves both as the kind and as the place in tallies, so Refusal's values must run
  // from 0 without gaps.
  for (std::size_t i = 0; i < kRefusalKinds; ++i) {
    const auto kind = static_cast<Refusal>(i);
    const double n = a == nullptr
                         ? 0.0
                         : static_cast<double>(a->tallies[i].total.load(std::memory_order_relaxed));
    out.sample("vexo4d_refusals_total", {{"kind", refusal_name(kind)}}, n);
  }
}

Runtime::~Runtime() {
  // No job may find the runtime half gone: the workers end first.
  store.stop();
  disk.stop();
}

}  // namespace web
