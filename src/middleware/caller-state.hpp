// What the app knows about a request's caller, in the request's one slot for
// it (web::Context::caller), in its two phases: the facts a local answer
// read before the guard, and the caller the guard checked after.
#pragma once

#include <memory>
#include <optional>

#include "entities/access-entities.hpp"
#include "entities/access-rules.hpp"
#include "web/context.hpp"

namespace web {

struct CallerState {
  // Before the guard: the access facts a route's local answer read in the
  // same wait as its list; the guard uses them in place of a store read.
  std::shared_ptr<const entities::AccessFacts> facts_read;
  // After the guard let the caller through under enforce: the rights of the
  // caller's group (middleware::Access::CallerMay reads them).
  std::optional<entities::Rights> checked_rights;
};

}  // namespace web

namespace middleware {

// The request's caller state, made empty when the request has none yet.
web::CallerState& CallerStateOf(web::Context& c);
// The request's caller state; null when nothing was left there.
const web::CallerState* CallerStateOf(const web::Context& c);

}  // namespace middleware
