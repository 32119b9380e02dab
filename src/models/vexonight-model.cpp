/*
 * The night counterpart of the day draw's model: each call goes straight to the shared draw
 * functions with entities::kNight, and their result comes back untouched. That constant is what
 * sets these functions apart from the day's; passing the day's here would compile and work on the
 * wrong draw.
 */
#include "models/vexonight-model.hpp"

#include "entities/vexonight-entities.hpp"
#include "models/draw-model.hpp"

namespace models {

store::Result<helpers::Response> Fetch_vexonightHome(db::Pool& pool) {
  return FetchDraws(pool, entities::kNight);
}

// `tallies` may be null, as it is by default, and is handed on unchecked; SaveDrawDate has to cope
// with that.
store::Result<helpers::Response> Save_vexonightHome(db::Pool& pool, std::string_view admin,
                                                    std::string_view tanggal,
                                                    std::string_view sdata, std::int64_t idrecord,
                                                    Tallies* tallies) {
  return SaveDrawDate(pool, entities::kNight, admin, tanggal, sdata, idrecord, tallies);
}

store::Result<helpers::Response> Save_vexonightGenerator(db::Pool& pool, std::string_view admin,
                                                         std::string_view field,
                                                         std::string_view prize,
                                                         std::string_view sdata,
                                                         std::int64_t idrecord, Tallies* tallies) {
  return SaveDrawPrize(pool, entities::kNight, admin, field, prize, sdata, idrecord, tallies);
}

// `runs` belongs to the caller and is passed by reference, so what GenerateDraws keeps in it
// outlasts this call.
store::Result<helpers::Response> Save_Generatornight(db::Pool& pool, DrawRuns& runs,
                                                     std::string_view admin,
                                                     const std::function<void()>& before_writing,
                                                     Tallies* tallies) {
  return GenerateDraws(pool, runs, entities::kNight, admin, before_writing, tallies);
}

}  // namespace models
