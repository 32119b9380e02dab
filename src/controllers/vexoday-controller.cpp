/*
 * Binds the shared draw handlers to the day draw: every factory passes the same table, so the
 * request logic stays in the Draw functions.
 */
#include "controllers/vexoday-controller.hpp"

#include "controllers/draw-controller.hpp"
#include "entities/vexoday-entities.hpp"
#include "models/vexoday-model.hpp"

namespace controllers {
namespace {

// Static storage keeps the table valid for handlers that run after their factory returned.
const DrawOps kOps{
    .names = entities::kDay,
    .fetch = models::Fetch_vexodayHome,
    .save = models::Save_vexodayHome,
    .save_prize = models::Save_vexodayGenerator,
    .generate = models::Save_Generator,
};

}  // namespace

web::Handler Vexodayhome(const Deps& d) { return DrawHome(d, kOps); }
web::LocalAnswer VexodayhomeLocal(const Deps& d) { return DrawHomeLocal(d, kOps); }
web::Handler VexodaySave(const Deps& d) { return DrawSave(d, kOps); }
web::Handler VexodayGeneratorSave(const Deps& d) { return DrawPrizeSave(d, kOps); }
web::Handler VexodayGeneratorNumber(const Deps& d) { return DrawGenerate(d, kOps); }

}  // namespace controllers
