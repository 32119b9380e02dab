// What the HTTP layer counts for a metrics scrape, and the Prometheus text
// format (0.0.4) the scrape is written in. Requests are counted by route and
// status, and timed by route, in slots fixed at start from the route table
// (plus static files, the monitoring page and everything else), so a client
// can never add a label value, and counting takes no lock: each slot is a
// set of relaxed atomic counters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

struct App;      // web/app.hpp
struct Context;  // web/context.hpp

// Context::answered_by for what is not one of the app's routes.
inline constexpr int kAnsweredByStatic = -1;     // a static file (or folder listing)
inline constexpr int kAnsweredByDashboard = -2;  // the monitoring page
inline constexpr int kAnsweredByNothing = -3;    // no route: the 404 of an unknown path

// Upper bounds, in seconds, of the request duration histogram's buckets.
inline constexpr std::array<double, 14> kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The requests answered by the chain, per route. Part of the web runtime
// (web/runtime.hpp); bound to the app's route table once, before serving
// (web::Server does), and counted by every request from then on.
class HttpCounts {
 public:
  HttpCounts() = default;
  HttpCounts(const HttpCounts&) = delete;
  HttpCounts& operator=(const HttpCounts&) = delete;

  // One slot per distinct path of `app`'s routes, then "static",
  // "dashboard" and "unknown". Call once, before any request is counted.
  void bind(const App& app);
  // Counts one request answered with `status` after `took`, in the slot of
  // `c.answered_by`. Before bind() it counts nothing.
  void count(const Context& c, int status, std::chrono::nanoseconds took);

  // The route label of a slot, and what it counted.
  struct Seen {
    std::string_view route;
    std::vector<std::pair<int, std::uint64_t>>
        statuses;  // status, requests; none left out but zeros
    std::array<std::uint64_t, kDurationBuckets.size() + 1> buckets{};  // per bucket, last: +Inf
    double seconds = 0;                                                // sum of durations
  };
  std::vector<Seen> seen() const;

 private:
  static constexpr int kLeastStatus = 100;
  static constexpr int kStatuses = 500;  // 100 to 599
  struct Slot {
    std::array<std::atomic<std::uint64_t>, kStatuses> statuses{};
    std::array<std::atomic<std::uint64_t>, kDurationBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> nanoseconds{0};
  };
  std::vector<std::string> names_;       // per slot
  std::vector<std::size_t> route_slot_;  // per route of the app
  std::unique_ptr<Slot[]> slots_;        // routes' slots, then static, dashboard, unknown
  std::atomic<bool> bound_{false};
};

// Writes metric families in the Prometheus text format, version 0.0.4.
// Names and label names are the caller's constants; label values are
// escaped as the format asks.
class PromText {
 public:
  // "# HELP" and "# TYPE" lines of a family; `type` is counter, gauge or
  // histogram.
  void family(std::string_view name, std::string_view type, std::string_view help);
  // One sample: `name{labels} value`.
  void sample(std::string_view name,
              std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
              double value);
  void sample(std::string_view name, double value) { sample(name, {}, value); }

  std::string text;
};

// The HTTP families of `counts`: vexo4d_http_requests_total{route,status}
// and vexo4d_http_request_duration_seconds{route} (a histogram).
void write_http_counts(PromText& out, const HttpCounts& counts);

// The content type of a scrape.
inline constexpr std::string_view kPromContentType = "text/plain; version=0.0.4";

}  // namespace web
