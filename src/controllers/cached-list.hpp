// The replies of the cached lists (models/cached-lists.hpp holds their
// policy): the hit from the store or its local copy, the fill after a miss,
// and a save's reply, which clears the list.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "helpers/response.hpp"
#include "middleware/access.hpp"
#include "models/cached-lists.hpp"
#include "models/tallies.hpp"
#include "store/redis.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// When `cached` holds the list: the hit's reply (built once per distinct
// cached text, then reused), the hit logged, the time since `start`; true.
// Otherwise nothing is written and false comes back.
bool ReplyCacheHit(web::Context& c, const models::CachedList& list,
                   const redis::SharedCached& cached, std::chrono::steady_clock::time_point start);

// A list route's handler on a worker: the cached reply when the store holds
// it, else the list read by `fetch` (its reply's text) is answered and
// stored (CachedLists::Store), with the list's line. A cache read that
// failed is a miss, and a fill the store refused (an error reply) is not
// stored: the list is still answered. A failure of the database read, or a
// store that does not answer the fill, is answered (helpers::ReplyFault). A read from the database
// is counted in `tallies` (list_fills).
void ListHome(web::Context& c, const models::CachedLists& lists, models::Tallies& tallies,
              const models::CachedList& list,
              const std::function<store::Result<std::string>()>& fetch);

// A list route's local answer: a handler answering with ReplyCacheHit when the
// local copy of the list's text holds it, else none. Under enforce the access
// facts are read in the same wait and left for the guard; without a copy of
// them there is no local answer either. `lists`, `access` and `list` must
// outlive it.
web::LocalAnswer ListLocal(const models::CachedLists& lists, const middleware::Access& access,
                           const models::CachedList& list);

// A save's reply: a failure is answered (helpers::ReplyFault) and leaves
// the list; any other outcome clears the list (CachedLists::Clear) and is
// answered.
void ReplySaved(web::Context& c, const models::CachedLists& lists, const models::CachedList& list,
                const store::Result<helpers::Response>& saved);

}  // namespace controllers
