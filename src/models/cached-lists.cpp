/*
 * Describes each cached list as a CachedList value and runs the same fill and delete steps over
 * all of them. A fill calls BeginFill before it reads the database and then passes the Fill it got
 * to Store, so the text is stored against the generation noted at the start. After a change, Clear
 * deletes a list and logs the counts, while Drop deletes it silently. The account lists are
 * constants of this file; the two draw lists belong to each CachedLists, because their `hold`
 * consults its DrawRuns.
 */
#include "models/cached-lists.hpp"

#include <cstdint>
#include <utility>

#include "base/log.hpp"
#include "entities/admin-entities.hpp"
#include "entities/adminrule-entities.hpp"
#include "entities/cache-keys.hpp"
#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"

namespace models {
namespace {

using std::chrono::steady_clock;

// One cached text carries both the accounts and the rule groups' list, so the two are stored and
// dropped together.
const CachedList kAdmins{
    .key = entities::kKeyListAdmin,
    .generation = entities::kGenListAdmin,
    .log_hit = "ADMIN CACHE",
    .log_fill = "ADMIN MYSQL",
    .read =
        [](const std::string& text) {
          // The text is parsed and encoded again, not passed on as it stands. The message is fixed
          // here, whereas a draw list takes it from the cached text.
          const auto lists = entities::read_adminhome_cache(text);
          return HitBody{"Success",
                         {{"record", entities::encode(lists.record)},
                          {"listruleadmin", entities::encode(lists.listruleadmin)}}};
        },
    .expiry = std::chrono::seconds(300),
    .log_delete = "Redis Delete BACKEND LISTADMIN_VEXO4D_BACKEND : ",
};

// No expiry: only a save of a group drops the list.
const CachedList kRules{
    .key = entities::kKeyListAdminRule,
    .generation = entities::kGenListAdminRule,
    .log_hit = "ADMIN RULE CACHE",
    .log_fill = "ADMIN RULE MYSQL",
    .read =
        [](const std::string& text) {
          return HitBody{"Success",
                         {{"record", entities::encode(entities::read_adminrule_cache(text))}}};
        },
    .log_delete = "Redis Delete BACKEND LISTADMINRULE_VEXO4D_BACKEND : ",
};

// The expiry bounds how long a change made behind the server's back (SQL by
// hand) goes unseen.
const CachedList kAccess{
    .key = entities::kKeyAccess,
    .generation = entities::kGenAccess,
    .log_hit = {},
    .log_fill = {},
    .read = nullptr,
    .expiry = std::chrono::seconds(300),
    .log_delete = {},
};

// Covers the same lists as ForgetAll; a list added to one belongs in the other, and the array's
// size must grow with it.
constexpr std::array<redis::ListKeys, 5> kFilled{{
    {entities::kKeyListAdmin, entities::kGenListAdmin},
    {entities::kKeyListAdminRule, entities::kGenListAdminRule},
    {entities::kKeyListDay, entities::kGenListDay},
    {entities::kKeyListNight, entities::kGenListNight},
    {entities::kKeyAccess, entities::kGenAccess},
}};

// The lambdas capture `n` and `runs` by reference, so both must outlive the list and its copies.
CachedList draw_list(const entities::DrawNames& n, DrawRuns& runs) {
  return {.key = n.backend_key,
          .generation = n.generation_key,
          .log_hit = n.log_cache,
          .log_fill = n.log_mysql,
          .read =
              [&n](const std::string& text) {
                auto list = entities::read_draws_cache(n, text);
                return HitBody{std::move(list.message),
                               {{"record", entities::encode(n, list.records)}}};
              },
          .log_delete = n.log_delete_backend,
          .other_key = n.public_key,
          .log_delete_other = n.log_delete_public,
          .hold = [&n, &runs](auto read_start) { return DrawRunSince(runs, n, read_start); }};
}

redis::ListKeys keys_of(const CachedList& list) { return {list.key, list.generation}; }

void log_count(std::string_view prefix, std::int64_t count) {
  std::string line(prefix);
  line += std::to_string(count);
  base::log_line(line);
}

}  // namespace

// `runs` must outlive this object, since both draw lists keep a reference to it.
CachedLists::CachedLists(redis::Cache& cache, DrawRuns& runs)
    : cache_(cache),
      day_(draw_list(entities::kDay, runs)),
      night_(draw_list(entities::kNight, runs)) {}

const CachedList& CachedLists::admins() const { return kAdmins; }
const CachedList& CachedLists::rules() const { return kRules; }
const CachedList& CachedLists::access() const { return kAccess; }
const CachedList& CachedLists::draw(const entities::DrawNames& n) const {
  // Compares addresses, not contents: only entities::kNight itself selects the night list, and a
  // copy of it would get the day list.
  return &n == &entities::kNight ? night_ : day_;
}

// Must come before the database read. Were the generation taken after it, a drop in between would
// go unnoticed and the outdated text could be stored as current.
Fill CachedLists::BeginFill(const CachedList& list, steady_clock::time_point start) const {
  return {start, redis::GetGeneration(cache_, list.generation)};
}

store::Result<store::Done> CachedLists::Store(const CachedList& list, std::string_view text,
                                              const Fill& fill) const {
  // When `hold` reports a run since the read began, the text is not stored, yet the answer is
  // still Done. Done therefore means that nothing failed, not that the list is in the cache. A
  // list without a `hold` skips this test.
  if (list.hold && list.hold(fill.start)) return store::Done{};
  const auto stored =
      redis::SetRedisIfCurrent(cache_, keys_of(list), text, list.expiry, fill.generation);
  // Only a failure is passed on; the value of a successful call is not looked at.
  if (!stored) return stored.fault();
  return store::Done{};
}

void CachedLists::Clear(const CachedList& list) const {
  log_count(list.log_delete, redis::DeleteList(cache_, keys_of(list)));
  // Only the draw lists set a second key, the public one. It is deleted by itself, with no
  // generation key.
  if (!list.other_key.empty()) {
    log_count(list.log_delete_other, redis::DeleteRedis(cache_, list.other_key));
  }
}

// Makes the same deletions as Clear without logging, which suits kAccess, whose log text is empty.
void CachedLists::Drop(const CachedList& list) const {
  redis::DeleteList(cache_, keys_of(list));
  if (!list.other_key.empty()) redis::DeleteRedis(cache_, list.other_key);
}

// The administrators, the rule groups and the access entry go together; the draw lists stay.
void CachedLists::ForgetAccounts() const {
  for (const CachedList* list : {&kAdmins, &kRules, &kAccess}) Drop(*list);
}

void CachedLists::ForgetAll() const {
  for (const CachedList* list : {&kAdmins, &kRules, &day_, &night_, &kAccess}) Drop(*list);
}

// The span views a constant of static storage, so it stays valid for the whole run.
std::span<const redis::ListKeys> CachedLists::Reset() { return kFilled; }

}  // namespace models
