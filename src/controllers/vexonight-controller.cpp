/*
 * Gives the shared draw handlers the night draw's names and model functions; a change to the Draw
 * functions therefore reaches these routes too.
 */
#include "controllers/vexonight-controller.hpp"

#include "controllers/draw-controller.hpp"
#include "entities/vexonight-entities.hpp"
#include "models/vexonight-model.hpp"

namespace controllers {
namespace {

// Designated initialisers must follow the order in which DrawOps declares its members, so these
// entries cannot be reordered freely.
const DrawOps kOps{
    .names = entities::kNight,
    .fetch = models::Fetch_vexonightHome,
    .save = models::Save_vexonightHome,
    .save_prize = models::Save_vexonightGenerator,
    .generate = models::Save_Generatornight,
};

}  // namespace

web::Handler Vexonighthome(const Deps& d) { return DrawHome(d, kOps); }
web::LocalAnswer VexonighthomeLocal(const Deps& d) { return DrawHomeLocal(d, kOps); }
web::Handler VexonightSave(const Deps& d) { return DrawSave(d, kOps); }
web::Handler VexonightGeneratorSave(const Deps& d) { return DrawPrizeSave(d, kOps); }
web::Handler VexonightGeneratorNumber(const Deps& d) { return DrawGenerate(d, kOps); }

}  // namespace controllers
