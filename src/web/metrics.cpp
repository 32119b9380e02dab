/*
 * Counts answered requests in per-route slots and writes them as Prometheus text. bind lays out
 * the names and slots once, and its release store of bound_ publishes them to the acquire loads in
 * count and seen. After that the layout stays fixed and only the atomics change, which is why no
 * lock is needed. A scrape goes through write_http_counts, which copies the counters with seen and
 * formats them with PromText.
 */
#include "web/metrics.hpp"

#include <charconv>
#include <cmath>

#include "base/text.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace web {
namespace {

// The order matters: count reaches these as routes + 0, + 1 and + 2.
constexpr std::string_view kFixedSlots[] = {"static", "dashboard", "unknown"};

// The shortest text that reads back as `value`; whole numbers without a
// fraction, as counters are usually written.
void append_number(std::string& out, double value) {
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char text[32];
  // to_chars picks the shorter of plain and exponent form, so 0.001 stays as it is while 0.0005
  // becomes 5e-04 and 100000 becomes 1e+05.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec == std::errc()) out.append(text, end);
}

// A label value as the format asks: backslash, double quote and line feed
// escaped.
void append_label_value(std::string& out, std::string_view value) {
  for (const char ch : value) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
}

}  // namespace

void HttpCounts::bind(const App& app) {
  // Paths that differ only in case share a slot, labelled with the first spelling. route_slot_
  // still gets an entry per route, since answered_by indexes the routes and not the names.
  for (const Route& route : app.routes) {
    std::size_t slot = 0;
    while (slot < names_.size() && !base::iequals(names_[slot], route.path)) ++slot;
    if (slot == names_.size()) names_.emplace_back(route.path);
    route_slot_.push_back(slot);
  }
  for (const auto name : kFixedSlots) names_.emplace_back(name);
  slots_ = std::make_unique<Slot[]>(names_.size());
  bound_.store(true, std::memory_order_release);
}

void HttpCounts::count(const Context& c, int status, std::chrono::nanoseconds took) {
  if (!bound_.load(std::memory_order_acquire)) return;
  // With 5 distinct paths there are 8 names: static is slot 5, dashboard 6 and unknown 7.
  const std::size_t routes = names_.size() - std::size(kFixedSlots);
  std::size_t slot = routes + 2;  // unknown
  if (c.answered_by >= 0 && static_cast<std::size_t>(c.answered_by) < route_slot_.size()) {
    slot = route_slot_[static_cast<std::size_t>(c.answered_by)];
  } else if (c.answered_by == kAnsweredByStatic) {
    slot = routes;
  } else if (c.answered_by == kAnsweredByDashboard) {
    slot = routes + 1;
  }
  Slot& s = slots_[slot];
  // A status outside 100 to 599 has no counter, but the request is still timed below.
  if (status >= kLeastStatus && status < kLeastStatus + kStatuses) {
    s.statuses[static_cast<std::size_t>(status - kLeastStatus)].fetch_add(
        1, std::memory_order_relaxed);
  }
  const double seconds = std::chrono::duration<double>(took).count();
  // A duration equal to a bound belongs to that bucket. 0.003 s passes the first three bounds and
  // lands in index 3 (0.005); anything over 10 s ends at index 14, the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
  s.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration cast to unsigned would add a huge number to the sum, so it counts as 0.
  s.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                          std::memory_order_relaxed);
}

// The loads are relaxed and separate, so a request counted meanwhile may show in one figure and
// not yet in another. The route views point into names_ and must not outlive this object.
std::vector<HttpCounts::Seen> HttpCounts::seen() const {
  std::vector<Seen> out;
  if (!bound_.load(std::memory_order_acquire)) return out;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    const Slot& s = slots_[i];
    Seen seen;
    seen.route = names_[i];
    for (int k = 0; k < kStatuses; ++k) {
      const auto n = s.statuses[static_cast<std::size_t>(k)].load(std::memory_order_relaxed);
      if (n != 0) seen.statuses.emplace_back(kLeastStatus + k, n);
    }
    for (std::size_t b = 0; b < seen.buckets.size(); ++b) {
      seen.buckets[b] = s.buckets[b].load(std::memory_order_relaxed);
    }
    seen.seconds = static_cast<double>(s.nanoseconds.load(std::memory_order_relaxed)) / 1e9;
    out.push_back(std::move(seen));
  }
  return out;
}

void PromText::family(std::string_view name, std::string_view type, std::string_view help) {
  text.append("# HELP ").append(name).append(" ").append(help).append("\n");
  text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void PromText::sample(std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> labels,
                      double value) {
  text.append(name);
  if (labels.size() > 0) {
    text += '{';
    bool first = true;
    for (const auto& [label, label_value] : labels) {
      if (!first) text += ',';
      first = false;
      text.append(label).append("=\"");
      append_label_value(text, label_value);
      text += '"';
    }
    text += '}';
  }
  text += ' ';
  append_number(text, value);
  text += '\n';
}

void write_http_counts(PromText& out, const HttpCounts& counts) {
  const auto seen = counts.seen();
  out.family("vexo4d_http_requests_total", "counter",
             "Requests answered, by route (the route table's paths; static, dashboard, unknown) "
             "and status.");
  for (const auto& s : seen) {
    for (const auto& [status, n] : s.statuses) {
      out.sample("vexo4d_http_requests_total",
                 {{"route", s.route}, {"status", std::to_string(status)}}, static_cast<double>(n));
    }
  }
  out.family("vexo4d_http_request_duration_seconds", "histogram",
             "Time from a request's arrival to its reply, by route.");
  for (const auto& s : seen) {
    // Slots count each bucket alone, while the format wants running totals: 2, 1, 0 is written as
    // 2, 3, 3. The final total also serves as _count, so it equals the +Inf bucket even while
    // requests are being counted.
    std::uint64_t below = 0;
    for (std::size_t b = 0; b < s.buckets.size(); ++b) {
      below += s.buckets[b];
      std::string le;
      if (b < kDurationBuckets.size()) {
        append_number(le, kDurationBuckets[b]);
      } else {
        le = "+Inf";
      }
      out.sample("vexo4d_http_request_duration_seconds_bucket", {{"route", s.route}, {"le", le}},
                 static_cast<double>(below));
    }
    out.sample("vexo4d_http_request_duration_seconds_sum", {{"route", s.route}}, s.seconds);
    out.sample("vexo4d_http_request_duration_seconds_count", {{"route", s.route}},
               static_cast<double>(below));
  }
}

}  // namespace web
