// The handlers of both draws, written once and driven by a name table
// (entities::kDay or entities::kNight).
#pragma once

#include "entities/draw-entities.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// The list, from the cache or else from the database (then cached).
void DrawHome(web::Context& c, const entities::DrawNames& n);
// The list's local answer, from the local copy of the cached list.
void DrawHomeLocal(const entities::DrawNames& n, web::Done done);
// Date registration.
void DrawSave(web::Context& c, const entities::DrawNames& n);
// Prize entry.
void DrawPrizeSave(web::Context& c, const entities::DrawNames& n);
// Bulk result generation.
void DrawGenerate(web::Context& c, const entities::DrawNames& n);

}  // namespace controllers
