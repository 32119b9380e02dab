#include "middleware/access.hpp"

#include <cstdlib>
#include <utility>

#include "base/log.hpp"
#include "helpers/response.hpp"
#include "middleware/caller-state.hpp"
#include "models/access-model.hpp"

namespace middleware {
namespace {

using FactsPtr = std::shared_ptr<const entities::AccessFacts>;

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

void Access::BeforeLocal(web::Context& c) const {
  if (settings_.enforce) CallerStateOf(c);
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
