#include "web/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/text.hpp"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMostConnections = 262144;
// Descriptors kept free for the database and cache links, the files being
// served and the listener.
constexpr std::uint64_t kSpareFiles = 512;

// Reads a whole-number setting into `value`, left as it is when unset or
// empty; false when it is set to anything else or lies outside [least, most].
bool read_number(const char* name, std::uint64_t least, std::uint64_t most, std::uint64_t& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return true;
  const std::string_view s(text);
  const auto n = base::whole_number(s, least, most);
  if (!n) {
    base::log_line(std::string(name) + " must be a whole number from " + std::to_string(least) +
                   " to " + std::to_string(most) + ": \"" + std::string(s) + "\"");
    return false;
  }
  value = *n;
  return true;
}

bool read_seconds(const char* name, std::chrono::seconds& value) {
  std::uint64_t n = std::uint64_t(value.count());
  if (!read_number(name, 1, 86400, n)) return false;
  value = std::chrono::seconds(n);
  return true;
}

// The open-file limit after raising the soft one as far as the hard one.
std::uint64_t open_file_limit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    struct rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur == RLIM_INFINITY ? kMostConnections + kSpareFiles : r.rlim_cur;
}

struct Tally {
  std::atomic<std::uint64_t> count{0};
  std::atomic<Clock::rep> last{std::numeric_limits<Clock::rep>::min()};
};

std::array<Tally, 6> tallies;

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

std::string refusal_text(Refusal kind, const Limits& l, std::uint64_t n) {
  const std::string count = std::to_string(n);
  switch (kind) {
    case Refusal::Connections:
      return "refused " + count +
             " connection(s) since the last such line: " + std::to_string(l.max_connections) +
             " open (VEXO4D_MAX_CONNECTIONS)";
    case Refusal::PerAddress:
      return "refused " + count +
             " connection(s) since the last such line: " + std::to_string(l.max_per_address) +
             " open from one address (VEXO4D_MAX_CONNECTIONS_PER_ADDRESS)";
    case Refusal::BodyMemory:
      return "refused " + count + " request(s) with 503 since the last such line: bodies held " +
             "would pass " + std::to_string(l.body_memory) + " bytes (VEXO4D_BODY_MEMORY)";
    case Refusal::HeaderTime:
      return "closed " + count + " connection(s) since the last such line: no whole request " +
             "head within " + seconds(l.header_timeout) + " (VEXO4D_HEADER_TIMEOUT)";
    case Refusal::BodyTime:
      return "closed " + count + " connection(s) since the last such line: no body byte for " +
             seconds(l.body_timeout) + " (VEXO4D_BODY_TIMEOUT)";
    case Refusal::WriteTime:
      return "closed " + count + " connection(s) since the last such line: reply not taken for " +
             seconds(l.write_timeout) + " (VEXO4D_WRITE_TIMEOUT)";
  }
  return {};
}

}  // namespace

std::optional<Limits> read_limits() {
  Limits l;
  const std::uint64_t files = open_file_limit();
  // Room for the links and files first; never fewer than a handful served.
  const std::uint64_t spare = std::min(kSpareFiles, files / 2);
  l.max_connections = std::clamp<std::uint64_t>(files - spare, 16, kMostConnections);
  std::uint64_t wanted = l.max_connections;
  const bool ok =
      read_seconds("VEXO4D_HEADER_TIMEOUT", l.header_timeout) &&
      read_seconds("VEXO4D_BODY_TIMEOUT", l.body_timeout) &&
      read_seconds("VEXO4D_WRITE_TIMEOUT", l.write_timeout) &&
      read_seconds("VEXO4D_IDLE_TIMEOUT", l.idle_timeout) &&
      read_seconds("VEXO4D_SHUTDOWN_GRACE", l.shutdown_grace) &&
      read_number("VEXO4D_MAX_CONNECTIONS", 1, kMostConnections, wanted) &&
      read_number("VEXO4D_MAX_CONNECTIONS_PER_ADDRESS", 0, kMostConnections, l.max_per_address) &&
      read_number("VEXO4D_BODY_MEMORY", 4 << 20, std::uint64_t(1) << 50, l.body_memory);
  if (!ok) return std::nullopt;
  l.max_connections = std::min(l.max_connections, wanted);
  return l;
}

void note_refusal(Refusal kind, const Limits& limits) {
  Tally& t = tallies[static_cast<std::size_t>(kind)];
  ++t.count;
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = t.last.load();
  const Clock::rep minute =
      std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  if (last != std::numeric_limits<Clock::rep>::min() && now - last < minute) return;
  if (!t.last.compare_exchange_strong(last, now)) return;
  base::log_line(refusal_text(kind, limits, t.count.exchange(0)));
}

}  // namespace web
