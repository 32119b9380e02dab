#include "middleware/access.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <utility>

#include "base/dotenv.hpp"
#include "base/log.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "helpers/response.hpp"
#include "middleware/caller-state.hpp"
#include "models/access-model.hpp"

namespace middleware {
namespace {

using FactsPtr = std::shared_ptr<const entities::AccessFacts>;

// An IP address in the form the transport writes a peer's; nothing when
// `text` is not one.
std::optional<std::string> canonical_address(std::string_view text) {
  const std::string s(text);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    return std::string(inet_ntop(AF_INET, bytes, out, sizeof out));
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    return std::string(inet_ntop(AF_INET6, bytes, out, sizeof out));
  }
  return std::nullopt;
}

// Addresses separated by commas or white space.
std::string read_addresses(const char* name, std::vector<std::string>& out) {
  out.clear();
  const std::string text = base::env(name);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(", \t");
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    const auto address = canonical_address(item);
    if (!address) {
      return std::string(name) + " must list IP addresses separated by commas: \"" +
             std::string(item) + "\" is not one";
    }
    out.push_back(*address);
  }
  return {};
}

bool listed(const std::vector<std::string>& list, std::string_view address) {
  for (const auto& a : list) {
    if (a == address) return true;
  }
  return false;
}

}  // namespace

std::string ReadAccessSettings(AccessSettings& out) {
  out = AccessSettings{};
  const std::string mode = base::env("VEXO4D_ACCESS");
  if (mode == "enforce") {
    out.enforce = true;
  } else if (!mode.empty() && mode != "open") {
    return "VEXO4D_ACCESS must be \"open\" or \"enforce\": \"" + mode + "\"";
  }
  std::uint64_t window = static_cast<std::uint64_t>(out.window.count());
  for (std::string fault :
       {base::read_number_setting("VEXO4D_LOGIN_NAME_LIMIT", 1, 1000000, out.name_failures),
        base::read_number_setting("VEXO4D_LOGIN_ADDRESS_LIMIT", 1, 1000000, out.address_failures),
        base::read_number_setting("VEXO4D_LOGIN_WINDOW", 1, 86400, window),
        read_addresses("VEXO4D_TRUSTED_PROXIES", out.proxies),
        read_addresses("VEXO4D_DASHBOARD_ADDRESSES", out.dashboard)}) {
    if (!fault.empty()) return fault;
  }
  out.window = std::chrono::seconds(window);
  return {};
}

namespace {

// How old a cached text may be: its expiry in the store, and some room for
// the clocks of the servers that share it.
constexpr std::int64_t kLongestAge = 300 + 30;
// Without a local copy, a store read gives no version to tell a text written
// again from the same one still there: the database is asked again after this.
constexpr auto kRecheck = std::chrono::seconds(1);

std::int64_t wall_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool young(const entities::AccessStamp& stamp, std::int64_t now) {
  return stamp.made > now - kLongestAge && stamp.made < now + kLongestAge;
}

FactsPtr facts_of(const std::shared_ptr<const entities::SignedFacts>& signed_facts) {
  return FactsPtr(signed_facts, &signed_facts->facts);
}

}  // namespace

Access::Access(AccessSettings settings, db::Pool& database, const models::CachedLists& lists)
    : settings_(std::move(settings)), database_(database), lists_(lists) {}

store::Result<FactsPtr> Access::current(const redis::SharedCached& read, bool may_ask) const {
  const std::int64_t now = wall_seconds();
  const auto since = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(memo_mu_);
    if (memo_.facts && young(memo_.facts->stamp, now)) {
      if (read.version != 0 && read.version == memo_.version) return facts_of(memo_.facts);
      if (read.version == 0 && memo_.version == 0 && *read.text == *memo_.text &&
          since - memo_.checked < kRecheck) {
        return facts_of(memo_.facts);
      }
    }
  }
  auto signed_facts = entities::ReadAccessFacts(*read.text, settings_.signing_key);
  if (!signed_facts) return FactsPtr();
  const entities::AccessStamp stamp = signed_facts->stamp;
  if (!young(stamp, now)) {
    base::log_line("access: a cached copy of the access facts made " +
                   std::to_string(now - stamp.made) +
                   " s ago is too old to use: read again from the database");
    return FactsPtr();
  }
  if (!may_ask) return FactsPtr();
  const auto version = models::Fetch_accessVersion(database_);
  if (!version) return version.fault();
  if (*version != stamp.version) {
    base::log_line("access: a cached copy of the access facts at version " +
                   std::to_string(stamp.version) + " while the database is at " +
                   std::to_string(*version) + ": read again from the database");
    return FactsPtr();
  }
  std::lock_guard lock(memo_mu_);
  memo_ = {read.text, read.version, signed_facts, since};
  return facts_of(signed_facts);
}

store::Result<FactsPtr> Access::Facts(const web::Context& c) const {
  if (const auto* state = CallerStateOf(c); state && state->facts_read) return state->facts_read;
  const auto start = std::chrono::steady_clock::now();
  // The cached facts follow the lists' policy: a fill stores only while no
  // deletion came since it began.
  const models::CachedList& cached = lists_.access();
  const redis::SharedCached read = redis::GetRedisShared(lists_.cache(), cached.key);
  if (read.found) {
    auto facts = current(read, true);
    if (!facts || *facts) return facts;
  }
  const auto fill = lists_.BeginFill(cached, start);
  // The version first: rows changed after it was read make the text look
  // older than it is (read again), never newer.
  const auto version = models::Fetch_accessVersion(database_);
  if (!version) return version.fault();
  const auto rows = models::Fetch_accessRows(database_);
  if (!rows) return rows.fault();
  const std::string text =
      entities::EncodeAccessFacts(*rows, {*version, wall_seconds()}, settings_.signing_key);
  // The database answered: a store that did not take the text only costs
  // the next request another read.
  (void)lists_.Store(cached, text, fill);
  const auto built = entities::ReadAccessFacts(text, settings_.signing_key);
  return built ? facts_of(built) : FactsPtr();
}

std::string_view Access::LocalKey() const {
  return settings_.enforce ? lists_.access().key : std::string_view();
}

bool Access::KeepLocal(web::Context& c, const redis::SharedCached& read) const {
  if (!read.found) return false;
  // Never asks the database, so never fails.
  auto facts = current(read, false);
  if (!facts || !*facts) return false;
  CallerStateOf(c).facts_read = std::move(*facts);
  return true;
}

void Access::Changed() const {
  if (!settings_.enforce) return;
  {
    std::lock_guard lock(memo_mu_);
    memo_ = {};
  }
  lists_.Drop(lists_.access());
}

std::string Access::ClientAddress(const web::Context& c) const {
  if (!listed(settings_.proxies, c.peer_ip)) return c.peer_ip;
  // Each proxy appends the address it took the request from: read from the
  // end, past the trusted ones, to the first that is not.
  std::vector<std::string> hops;
  for (const auto& [name, value] : c.headers) {
    if (!base::iequals(name, "X-Forwarded-For")) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      hops.emplace_back(base::trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  std::string client = c.peer_ip;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = canonical_address(*hop);
    if (!address) break;
    client = *address;
    if (!listed(settings_.proxies, client)) break;
  }
  return client;
}

bool Access::FromTrustedProxy(const web::Context& c) const {
  return listed(settings_.proxies, c.peer_ip);
}

bool Access::SeesDashboard(const web::Context& c) const {
  if (!settings_.enforce) return true;
  const std::string client = ClientAddress(c);
  const bool loopback =
      client.starts_with("127.") || client == "::1" || client.starts_with("::ffff:127.");
  return loopback || listed(settings_.dashboard, client);
}

bool Access::CallerMay(const web::Context& c, entities::Rights need) const {
  if (!settings_.enforce) return true;
  const auto* state = CallerStateOf(c);
  return state != nullptr && state->checked_rights && state->checked_rights->covers(need);
}

std::string Access::StartLine() const {
  const auto rows = models::Fetch_accessRows(database_);
  if (!rows) return "access: enforce; the groups could not be read: " + rows.fault().text;
  const std::vector<std::string> nothing = entities::GroupsAllowingNothing(*rows);
  if (nothing.empty()) return "access: enforce; every group allows something";
  std::string line = "access: enforce; groups that allow nothing: ";
  for (std::size_t i = 0; i < nothing.size(); ++i) {
    if (i > 0) line += ", ";
    line += nothing[i];
  }
  return line;
}

}  // namespace middleware
