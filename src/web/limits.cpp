/*
 * Works out the web layer's bounds at start, then enforces the shared ones. read_limits derives
 * the connection cap from the open-file limit and applies the settings on top. After that, admit
 * and HeldBytes::grow_to charge the atomic counters in Admissions, and destructors give the charge
 * back. Both add first and test the sum, undoing the addition on refusal, so threads racing for
 * the last room cannot all get it. Admissions refers to the Limits rather than copying them, so
 * the Limits must outlive it.
 */
#include "web/limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMostConnections = 262144;
// Descriptors kept free for the database and cache links, the files being
// served and the listener.
constexpr std::uint64_t kSpareFiles = 512;

// A time limit in whole seconds, 1 to a day; left as it is when unset.
std::string read_seconds(const char* name, std::chrono::seconds& value) {
  std::uint64_t n = std::uint64_t(value.count());
  std::string fault = base::read_number_setting(name, 1, 86400, n);
  value = std::chrono::seconds(n);
  return fault;
}

// The open-file limit after raising the soft one as far as the hard one.
std::uint64_t open_file_limit() {
  struct rlimit r {};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  if (r.rlim_cur < r.rlim_max) {
    // Raised in a copy, so that when setrlimit fails r still holds the soft limit in force.
    struct rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  // No limit becomes a number that, less the spare files, gives exactly kMostConnections.
  return r.rlim_cur == RLIM_INFINITY ? kMostConnections + kSpareFiles : r.rlim_cur;
}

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

std::string read_limits(Limits& l) {
  l = Limits{};
  const std::uint64_t files = open_file_limit();
  // Room for the links and files first; never fewer than a handful served.
  const std::uint64_t spare = std::min(kSpareFiles, files / 2);
  // With 4096 files the cap is 4096 - 512 = 3584; with 256 only half is spared, leaving 128. The
  // floor of 16 takes over below 32 files.
  l.max_connections = std::clamp<std::uint64_t>(files - spare, 16, kMostConnections);
  std::uint64_t wanted = l.max_connections;
  for (const auto& [name, value] : {std::pair{"VEXO4D_HEADER_TIMEOUT", &l.header_timeout},
                                    {"VEXO4D_BODY_TIMEOUT", &l.body_timeout},
                                    {"VEXO4D_WRITE_TIMEOUT", &l.write_timeout},
                                    {"VEXO4D_IDLE_TIMEOUT", &l.idle_timeout},
                                    {"VEXO4D_SHUTDOWN_GRACE", &l.shutdown_grace}}) {
    if (std::string fault = read_seconds(name, *value); !fault.empty()) return fault;
  }
  // The braced list reads all three settings, in order, before the first fault is looked at, so
  // the earliest bad one is reported.
  for (std::string fault :
       {base::read_number_setting("VEXO4D_MAX_CONNECTIONS", 1, kMostConnections, wanted),
        base::read_number_setting("VEXO4D_MAX_CONNECTIONS_PER_ADDRESS", 0, kMostConnections,
                                  l.max_per_address),
        base::read_number_setting("VEXO4D_BODY_MEMORY", 4 << 20, std::uint64_t(1) << 50,
                                  l.body_memory)}) {
    if (!fault.empty()) return fault;
  }
  // The setting can lower the cap but not lift it past what the descriptors allow: with a cap of
  // 3584, asking for 10000 leaves 3584 and asking for 100 gives 100.
  l.max_connections = std::min(l.max_connections, wanted);
  return {};
}

std::string_view refusal_name(Refusal kind) {
  switch (kind) {
    case Refusal::Connections:
      return "connections";
    case Refusal::PerAddress:
      return "per_address";
    case Refusal::BodyMemory:
      return "body_memory";
    case Refusal::HeaderTime:
      return "header_time";
    case Refusal::BodyTime:
      return "body_time";
    case Refusal::WriteTime:
      return "write_time";
  }
  return "other";
}

void note_refusal(Admissions& a, Refusal kind) {
  // The kind is the index, so the enumerators must run from 0 without gaps and kRefusalKinds must
  // match their number.
  Admissions::Tally& t = a.tallies[static_cast<std::size_t>(kind)];
  ++t.count;
  t.total.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = t.last_line.load();
  const std::int64_t minute =
      std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  if (last != -1 && now - last < minute) return;
  // Of several threads that saw the same old time, one swaps in the new one and logs. The others
  // leave their counts in the tally, for this line's exchange or a later one.
  if (!t.last_line.compare_exchange_strong(last, now)) return;
  base::log_line(refusal_text(kind, a.limits, t.count.exchange(0)));
}

// Emptying the source makes its destructor do nothing, so a place handed on through admit's
// optional is given back once.
Admission::Admission(Admission&& other) noexcept
    : a(std::exchange(other.a, nullptr)), address(other.address) {}

Admission::~Admission() {
  if (a == nullptr) return;
  if (address) {
    std::lock_guard lock(a->per_address_mu);
    // Erasing at zero keeps the map to addresses with a connection open.
    if (--a->per_address[*address] == 0) a->per_address.erase(*address);
  }
  --a->open;
}

std::optional<Admission> admit(Admissions& a, std::optional<std::uint32_t> v4) {
  if (++a.open > a.limits.max_connections) {
    --a.open;
    note_refusal(a, Refusal::Connections);
    return std::nullopt;
  }
  // From here the destructor gives the open place back on every way out, the per-address refusal
  // included. The address stays empty until it is counted, so a refusal does not lower a count it
  // never raised.
  Admission admitted(&a, std::nullopt);
  if (a.limits.max_per_address > 0 && v4) {
    std::lock_guard lock(a.per_address_mu);
    auto& count = a.per_address[*v4];
    if (count >= a.limits.max_per_address) {
      note_refusal(a, Refusal::PerAddress);
      return std::nullopt;
    }
    ++count;
    admitted.address = v4;
  }
  return admitted;
}

bool HeldBytes::grow_to(std::uint64_t want) {
  if (want <= held) return true;
  const std::uint64_t more = want - held;
  // fetch_add returns the old sum, so adding `more` gives the total with this request in it. Going
  // from 4 MiB held to 6 charges only 2; on failure those 2 are taken off and the 4 stay held.
  if (a.body_bytes.fetch_add(more) + more > a.limits.body_memory) {
    a.body_bytes -= more;
    return false;
  }
  held = want;
  return true;
}

void HeldBytes::shrink_to(std::uint64_t have) {
  if (have >= held) return;
  a.body_bytes -= held - have;
  held = have;
}

}  // namespace web
