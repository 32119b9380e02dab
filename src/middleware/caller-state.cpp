/*
 * Fills the request's caller slot on the first mutable access and returns that same object
 * afterwards; const access never creates one.
 */
#include "middleware/caller-state.hpp"

namespace middleware {

web::CallerState& CallerStateOf(web::Context& c) {
  if (!c.caller) {
    c.caller =
        web::CallerStatePtr(new web::CallerState{}, [](web::CallerState* state) { delete state; });
  }
  return *c.caller;
}

const web::CallerState* CallerStateOf(const web::Context& c) { return c.caller.get(); }

}  // namespace middleware
