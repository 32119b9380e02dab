// The day draw's route handlers.
#pragma once

#include "middleware/access.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// POST /api/vexoday: the list.
void Vexodayhome(web::Context& c);
// Its local answer, from the local copy of the cached list.
void VexodayhomeLocal(const middleware::Access& access, web::Context& c, web::Done done);
// Date registration.
void VexodaySave(web::Context& c);
// Prize entry.
void VexodayGeneratorSave(web::Context& c);
// Bulk result generation.
void VexodayGeneratorNumber(web::Context& c);

}  // namespace controllers
