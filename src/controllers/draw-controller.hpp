// The handlers of both draws, written once and driven by a draw's table: its
// names (entities::kDay or entities::kNight) and its named database
// operations. Each is built with the parts it uses; `d` and `ops` must outlive
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "controllers/deps.hpp"
#include "entities/draw-entities.hpp"
#include "helpers/response.hpp"
#include "web/app.hpp"

namespace controllers {

struct DrawOps {
  const entities::DrawNames& names;
  store::Result<helpers::Response> (*fetch)(db::Pool& pool);
  store::Result<helpers::Response> (*save)(db::Pool& pool, std::string_view admin,
                                           std::string_view tanggal, std::string_view sdata,
                                           std::int64_t idrecord, models::Tallies* tallies);
  store::Result<helpers::Response> (*save_prize)(db::Pool& pool, std::string_view admin,
                                                 std::string_view field, std::string_view prize,
                                                 std::string_view sdata, std::int64_t idrecord,
                                                 models::Tallies* tallies);
  store::Result<helpers::Response> (*generate)(db::Pool& pool, models::DrawRuns& runs,
                                               std::string_view admin,
                                               const std::function<void()>& before_writing,
                                               models::Tallies* tallies);
};

// The list, from the cache or else from the database (then cached).
web::Handler DrawHome(const Deps& d, const DrawOps& ops);
// The list's local answer, from the local copy of the cached list.
web::LocalAnswer DrawHomeLocal(const Deps& d, const DrawOps& ops);
// Date registration.
web::Handler DrawSave(const Deps& d, const DrawOps& ops);
// Prize entry.
web::Handler DrawPrizeSave(const Deps& d, const DrawOps& ops);
// Bulk result generation.
web::Handler DrawGenerate(const Deps& d, const DrawOps& ops);

// POST /api/drawrange: the records of the draw the body names, dated within
// its from..to, in the reply of that draw's list; read from the database,
// never cached. Under enforce the caller's group must allow that draw.
web::Handler DrawRange(const Deps& d);

// POST /api/withdrawdraw (enforce only): removes a registered date of the
// draw the body names, with its history entry, and clears that draw's lists
// as a save does. The caller's group must allow the draw (checked here) and
// `withdraw` (the route's guard).
web::Handler DrawWithdraw(const Deps& d);

}  // namespace controllers
