// The night draw's database operations: the shared ones (draw-model)
// under this draw's names.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "helpers/response.hpp"
#include "models/draw-model.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"

namespace models {

store::Result<helpers::Response> Fetch_vexonightHome(db::Pool& pool);
// `admin`, `tanggal` and `sdata` are views: the text behind them must stay alive until the call
// returns. Without `tallies`, a null pointer is passed on.
store::Result<helpers::Response> Save_vexonightHome(db::Pool& pool, std::string_view admin,
                                                    std::string_view tanggal,
                                                    std::string_view sdata, std::int64_t idrecord,
                                                    Tallies* tallies = nullptr);
// Four text arguments in a row, which the compiler can't tell apart: callers must keep to admin,
// field, prize, sdata.
store::Result<helpers::Response> Save_vexonightGenerator(
    db::Pool& pool, std::string_view admin, std::string_view field, std::string_view prize,
    std::string_view sdata, std::int64_t idrecord, Tallies* tallies = nullptr);
// Left out, `before_writing` is an empty function, which throws if called, so it has to be tested
// first.
store::Result<helpers::Response> Save_Generatornight(
    db::Pool& pool, DrawRuns& runs, std::string_view admin,
    // Called as GenerateDraws says (draw-model.hpp).
    const std::function<void()>& before_writing = {}, Tallies* tallies = nullptr);

}  // namespace models
