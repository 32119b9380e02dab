// The night draw's route handlers.
#pragma once

#include "web/context.hpp"

namespace controllers {

// POST /api/vexonight: the list.
void Vexonighthome(web::Context& c);
// Date registration.
void VexonightSave(web::Context& c);
// Prize entry.
void VexonightGeneratorSave(web::Context& c);
// Bulk result generation.
void VexonightGeneratorNumber(web::Context& c);

}  // namespace controllers
