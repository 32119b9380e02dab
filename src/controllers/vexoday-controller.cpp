#include "controllers/vexoday-controller.hpp"

#include <utility>

#include "controllers/draw-controller.hpp"
#include "entities/vexoday-entities.hpp"
#include "models/vexoday-model.hpp"

namespace controllers {
namespace {

const DrawOps kOps{
    .names = entities::kDay,
    .fetch = models::Fetch_vexodayHome,
    .save = models::Save_vexodayHome,
    .save_prize = models::Save_vexodayGenerator,
    .generate = models::Save_Generator,
};

}  // namespace

void Vexodayhome(web::Context& c) { DrawHome(c, kOps); }
void VexodayhomeLocal(const middleware::Access& access, web::Context& c, web::Done done) {
  DrawHomeLocal(kOps, access, c, std::move(done));
}
void VexodaySave(web::Context& c) { DrawSave(c, kOps); }
void VexodayGeneratorSave(web::Context& c) { DrawPrizeSave(c, kOps); }
void VexodayGeneratorNumber(web::Context& c) { DrawGenerate(c, kOps); }

}  // namespace controllers
