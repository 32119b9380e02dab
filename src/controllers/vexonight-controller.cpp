#include "controllers/vexonight-controller.hpp"

#include <utility>

#include "controllers/draw-controller.hpp"
#include "entities/vexonight-entities.hpp"

namespace controllers {

void Vexonighthome(web::Context& c) { DrawHome(c, entities::kNight); }
void VexonighthomeLocal(web::Done done) { DrawHomeLocal(entities::kNight, std::move(done)); }
void VexonightSave(web::Context& c) { DrawSave(c, entities::kNight); }
void VexonightGeneratorSave(web::Context& c) { DrawPrizeSave(c, entities::kNight); }
void VexonightGeneratorNumber(web::Context& c) { DrawGenerate(c, entities::kNight); }

}  // namespace controllers
