#include "controllers/vexonight-controller.hpp"

#include <utility>

#include "controllers/draw-controller.hpp"
#include "entities/vexonight-entities.hpp"
#include "models/vexonight-model.hpp"

namespace controllers {
namespace {

const DrawOps kOps{
    .names = entities::kNight,
    .fetch = models::Fetch_vexonightHome,
    .save = models::Save_vexonightHome,
    .save_prize = models::Save_vexonightGenerator,
    .generate = models::Save_Generatornight,
};

}  // namespace

void Vexonighthome(web::Context& c) { DrawHome(c, kOps); }
void VexonighthomeLocal(const middleware::Access& access, web::Context& c, web::Done done) {
  DrawHomeLocal(kOps, access, c, std::move(done));
}
void VexonightSave(web::Context& c) { DrawSave(c, kOps); }
void VexonightGeneratorSave(web::Context& c) { DrawPrizeSave(c, kOps); }
void VexonightGeneratorNumber(web::Context& c) { DrawGenerate(c, kOps); }

}  // namespace controllers
