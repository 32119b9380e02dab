/*
 * Binds the shared draw operations to the day draw: each function passes its arguments on
 * unchanged, adds entities::kDay and returns the shared function's result as it is. No state is
 * kept here, so a change to how draws are read, saved or generated belongs in draw-model and
 * reaches the night draw as well.
 */
#include "models/vexoday-model.hpp"

#include "entities/vexoday-entities.hpp"
#include "models/draw-model.hpp"

namespace models {

store::Result<helpers::Response> Fetch_vexodayHome(db::Pool& pool) {
  return FetchDraws(pool, entities::kDay);
}

store::Result<helpers::Response> Save_vexodayHome(db::Pool& pool, std::string_view admin,
                                                  std::string_view tanggal, std::string_view sdata,
                                                  std::int64_t idrecord, Tallies* tallies) {
  return SaveDrawDate(pool, entities::kDay, admin, tanggal, sdata, idrecord, tallies);
}

// `field`, `prize` and `sdata` share one type, so the compiler won't notice two of them swapped;
// keep the order SaveDrawPrize takes.
store::Result<helpers::Response> Save_vexodayGenerator(db::Pool& pool, std::string_view admin,
                                                       std::string_view field,
                                                       std::string_view prize,
                                                       std::string_view sdata,
                                                       std::int64_t idrecord, Tallies* tallies) {
  return SaveDrawPrize(pool, entities::kDay, admin, field, prize, sdata, idrecord, tallies);
}

store::Result<helpers::Response> Save_Generator(db::Pool& pool, DrawRuns& runs,
                                                std::string_view admin,
                                                const std::function<void()>& before_writing,
                                                Tallies* tallies) {
  return GenerateDraws(pool, runs, entities::kDay, admin, before_writing, tallies);
}

}  // namespace models
