// One policy for every cached list reply: the hit from the store or its
// local copy, the fill after a miss with the list's expiry, and the deletion
// after a save, guarded against a fill that read the database before the save.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "helpers/response.hpp"
#include "middleware/access.hpp"
#include "models/tallies.hpp"
#include "store/redis.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// What a hit's reply holds besides its status 200 and empty "time": the
// message and the fields read from the cached text, in reply order.
struct HitBody {
  std::string message;
  helpers::MapReply fields;
};

struct CachedList {
  std::string_view key;         // the store key of the list reply
  std::string_view generation;  // its generation key (store/redis.hpp)
  std::string_view log_hit;     // the line logged on a hit
  std::string_view log_fill;    // the line logged after a read from the database
  // The hit's message and fields from the cached text.
  std::function<HitBody(const std::string& cached_text)> read;
  std::chrono::seconds expiry{0};  // 0: kept until a save deletes it
  std::string_view log_delete;     // logged before the count of a save's deletion
  // A further key a save deletes (a copy of the list kept by another reader),
  // with its line; none when empty.
  std::string_view other_key{};
  std::string_view log_delete_other{};
  // True when a list read from the database since then must not be stored
  // (a change of many rows in progress in this process).
  std::function<bool(std::chrono::steady_clock::time_point read_start)> hold{};
};

// When `cached` holds the list: the hit's reply (built once per distinct
// cached text, then reused), the hit logged, the time since `start`; true.
// Otherwise nothing is written and false comes back.
bool ReplyCacheHit(web::Context& c, const CachedList& list, const redis::SharedCached& cached,
                   std::chrono::steady_clock::time_point start);

// A list route's handler on a worker: the cached reply when `cache` holds
// it, else the list read by `fetch` (its reply's text) is answered and
// stored (StoreList), with the list's line. A cache read that failed is a
// miss, and a fill the store refused (an error reply) is not stored: the
// list is still answered. A failure of the database read, or a store that
// does not answer the fill, ends the request (helpers::EndWith). A read from
// the database is counted in `tallies` (list_fills).
void ListHome(web::Context& c, redis::Cache& cache, models::Tallies& tallies,
              const CachedList& list, const std::function<store::Result<std::string>()>& fetch);

// A list route's local answer: a handler answering with ReplyCacheHit when the
// local copy of the list's text holds it, else none. Under enforce the access
// facts are read in the same wait and left for the guard; without a copy of
// them there is no local answer either. `cache`, `access` and `list` must
// outlive it.
web::LocalAnswer ListLocal(redis::Cache& cache, const middleware::Access& access,
                           const CachedList& list);

// What a fill began with, taken after the miss and before the database read.
struct Fill {
  std::chrono::steady_clock::time_point start;  // the cache read of the miss
  std::optional<std::string> generation;        // none: the store did not say
};
Fill BeginFill(redis::Cache& cache, const CachedList& list,
               std::chrono::steady_clock::time_point start);

// Stores the text of a list reply read from the database after `fill` began,
// unless the list holds it back, a deletion of the list came in between
// (then the text may miss that change, and the next read fills it afresh)
// or the store refused it. The store's failure when it did not answer.
store::Result<store::Done> StoreList(redis::Cache& cache, const CachedList& list,
                                     std::string_view text, const Fill& fill);

// After a save: deletes the list's keys, each with its line; the list's
// generation is renewed in the same step, so no fill that began before
// stores its text.
void ClearList(redis::Cache& cache, const CachedList& list);

// A save's reply: a failure ends the request (helpers::EndWith) and leaves
// the list; any other outcome clears the list (ClearList) and is answered.
void ReplySaved(web::Context& c, redis::Cache& cache, const CachedList& list,
                const store::Result<helpers::Response>& saved);

// Deletes the list's keys without a line: for a change that follows with
// ClearList once it has ended.
void DropList(redis::Cache& cache, const CachedList& list);

}  // namespace controllers
