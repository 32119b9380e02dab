#include "models/vexonight-model.hpp"

#include "entities/vexonight-entities.hpp"
#include "models/draw-model.hpp"

namespace models {

helpers::Response Fetch_vexonightHome() { return FetchDraws(entities::kNight); }

helpers::Response Save_vexonightHome(std::string_view admin, std::string_view tanggal,
                                     std::string_view sdata, std::int64_t idrecord) {
  return SaveDrawDate(entities::kNight, admin, tanggal, sdata, idrecord);
}

helpers::Response Save_vexonightGenerator(std::string_view admin, std::string_view field,
                                          std::string_view prize, std::string_view sdata,
                                          std::int64_t idrecord) {
  return SaveDrawPrize(entities::kNight, admin, field, prize, sdata, idrecord);
}

helpers::Response Save_Generatornight(std::string_view admin,
                                      const std::function<void()>& before_writing) {
  return GenerateDraws(entities::kNight, admin, before_writing);
}

}  // namespace models
