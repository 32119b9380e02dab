// Handlers of a signed-in session's routes (behind the token guard), built
// with the parts they use, which must outlive them.
#pragma once

#include "configs/keymap.hpp"
#include "middleware/access.hpp"
#include "models/cached-lists.hpp"
#include "store/db.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/valid: tells the front end its token is good.
web::Handler Home(const configs::Keymap& keymap);
// Its local answer under enforce: the access facts read without blocking
// (from the local copy of the store that holds `lists`), so that the guard
// and Home run on the I/O thread.
web::LocalAnswer HomeLocal(const configs::Keymap& keymap, const models::CachedLists& lists,
                           const middleware::Access& access);

// POST /api/me (no key): the caller's user name, group and rule keys, so
// that the console shows only what the account may use. Under open every
// key.
web::Handler Me(db::Pool& database, const configs::Keymap& keymap,
                const middleware::Access& access);

}  // namespace controllers
