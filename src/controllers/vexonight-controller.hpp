// The night draw's route handlers, built with the parts they use; `d` must
// outlive them.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/vexonight: the list.
web::Handler Vexonighthome(const Deps& d);
// Its local answer, from the local copy of the cached list.
web::LocalAnswer VexonighthomeLocal(const Deps& d);
// Date registration.
web::Handler VexonightSave(const Deps& d);
// Prize entry.
web::Handler VexonightGeneratorSave(const Deps& d);
// Bulk result generation.
web::Handler VexonightGeneratorNumber(const Deps& d);

}  // namespace controllers
