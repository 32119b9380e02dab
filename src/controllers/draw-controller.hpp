// The handlers of both draws, written once and driven by a draw's table: its
// names (entities::kDay or entities::kNight) and its named database operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "entities/draw-entities.hpp"
#include "helpers/response.hpp"
#include "middleware/access.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

struct DrawOps {
  const entities::DrawNames& names;
  helpers::Response (*fetch)();
  helpers::Response (*save)(std::string_view admin, std::string_view tanggal,
                            std::string_view sdata, std::int64_t idrecord);
  helpers::Response (*save_prize)(std::string_view admin, std::string_view field,
                                  std::string_view prize, std::string_view sdata,
                                  std::int64_t idrecord);
  helpers::Response (*generate)(std::string_view admin,
                                const std::function<void()>& before_writing);
};

// The list, from the cache or else from the database (then cached).
void DrawHome(web::Context& c, const DrawOps& d);
// The list's local answer, from the local copy of the cached list.
void DrawHomeLocal(const DrawOps& d, const middleware::Access& access, web::Context& c,
                   web::Done done);
// Date registration.
void DrawSave(web::Context& c, const DrawOps& d);
// Prize entry.
void DrawPrizeSave(web::Context& c, const DrawOps& d);
// Bulk result generation.
void DrawGenerate(web::Context& c, const DrawOps& d);

// POST /api/drawrange: the records of the draw the body names, dated within
// its from..to, in the reply of that draw's list; read from the database,
// never cached. Under enforce the caller's group must allow that draw.
// `access` must outlive it.
web::Handler DrawRange(const middleware::Access& access);

}  // namespace controllers
