// For model code whose every store failure ends the request: the outcome's
// value, or the request ended with the failure (helpers::EndWith), as a
// failed store call has always ended it. Code that answers a failure itself
// (the existence check, the login) reads the outcome instead.
#pragma once

#include <utility>

#include "helpers/response.hpp"
#include "store/outcome.hpp"

namespace models {

template <class T>
T Must(store::Result<T> r) {
  if (!r) helpers::EndWith(r.fault());
  return std::move(*r);
}

}  // namespace models
