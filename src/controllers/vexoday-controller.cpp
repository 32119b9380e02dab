#include "controllers/vexoday-controller.hpp"

#include <utility>

#include "controllers/draw-controller.hpp"
#include "entities/vexoday-entities.hpp"

namespace controllers {

void Vexodayhome(web::Context& c) { DrawHome(c, entities::kDay); }
void VexodayhomeLocal(web::Done done) { DrawHomeLocal(entities::kDay, std::move(done)); }
void VexodaySave(web::Context& c) { DrawSave(c, entities::kDay); }
void VexodayGeneratorSave(web::Context& c) { DrawPrizeSave(c, entities::kDay); }
void VexodayGeneratorNumber(web::Context& c) { DrawGenerate(c, entities::kDay); }

}  // namespace controllers
