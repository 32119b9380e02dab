// The day draw's route handlers, built with the parts they use; `d` must
// outlive them.
#pragma once

#include "controllers/deps.hpp"
#include "web/app.hpp"

namespace controllers {

// POST /api/vexoday: the list.
web::Handler Vexodayhome(const Deps& d);
// Its local answer, from the local copy of the cached list.
web::LocalAnswer VexodayhomeLocal(const Deps& d);
// Date registration.
web::Handler VexodaySave(const Deps& d);
// Prize entry.
web::Handler VexodayGeneratorSave(const Deps& d);
// Bulk result generation.
web::Handler VexodayGeneratorNumber(const Deps& d);

}  // namespace controllers
