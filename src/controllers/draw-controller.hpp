// The handlers of both draws, written once and driven by a draw's name table
// (entities::kDay or entities::kNight), which the route table passes. Each
// is built with the parts it uses, which must outlive it.
#pragma once

#include "configs/keymap.hpp"
#include "entities/draw-entities.hpp"
#include "middleware/access.hpp"
#include "models/cached-lists.hpp"
#include "models/draw-model.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/vexoday, /api/vexonight: the list, from the cache or else from
// the database (then cached).
web::Handler DrawHome(const entities::DrawNames& n, db::Pool& database,
                      const models::CachedLists& lists, models::Tallies& tallies);
// The list's local answer, from the local copy of the cached list.
web::LocalAnswer DrawHomeLocal(const entities::DrawNames& n, const models::CachedLists& lists,
                               const middleware::Access& access);
// POST /api/savevexoday, /api/savevexonight: date registration.
web::Handler DrawSave(const entities::DrawNames& n, db::Pool& database,
                      const models::CachedLists& lists, const configs::Keymap& keymap,
                      models::Tallies& tallies);
// POST /api/savegeneratorvexoday, /api/savegeneratorvexonight: prize entry.
web::Handler DrawPrizeSave(const entities::DrawNames& n, db::Pool& database,
                           const models::CachedLists& lists, const configs::Keymap& keymap,
                           models::Tallies& tallies);
// POST /api/generatornumber, /api/generatornumbernight: bulk result
// generation.
web::Handler DrawGenerate(const entities::DrawNames& n, db::Pool& database,
                          const models::CachedLists& lists, models::DrawRuns& runs,
                          const configs::Keymap& keymap, models::Tallies& tallies);

// POST /api/drawrange: the records of the draw the body names, dated within
// its from..to, in the reply of that draw's list; read from the database,
// never cached. Under enforce the caller's group must allow that draw.
web::Handler DrawRange(db::Pool& database, const middleware::Access& access);

// POST /api/drawtotal: how many dates the draw the body names holds, and its
// first and last; read from the database, never cached. Under enforce the
// caller's group must allow that draw.
web::Handler DrawTotal(db::Pool& database, const middleware::Access& access);

// POST /api/withdrawdraw (enforce only): removes a registered date of the
// draw the body names, with its history entry, and clears that draw's lists
// as a save does. The caller's group must allow the draw (checked here) and
// `withdraw` (the route's guard).
web::Handler DrawWithdraw(db::Pool& database, const models::CachedLists& lists,
                          const configs::Keymap& keymap, const middleware::Access& access,
                          models::Tallies& tallies);

}  // namespace controllers
