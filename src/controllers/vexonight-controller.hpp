// The night draw's route handlers.
#pragma once

#include "middleware/access.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

// POST /api/vexonight: the list.
void Vexonighthome(web::Context& c);
// Its local answer, from the local copy of the cached list.
void VexonighthomeLocal(const middleware::Access& access, web::Context& c, web::Done done);
// Date registration.
void VexonightSave(web::Context& c);
// Prize entry.
void VexonightGeneratorSave(web::Context& c);
// Bulk result generation.
void VexonightGeneratorNumber(web::Context& c);

}  // namespace controllers
