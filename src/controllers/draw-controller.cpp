#include "controllers/draw-controller.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "controllers/cached-list.hpp"
#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/draw-model.hpp"
#include "web/body.hpp"

namespace controllers {

web::Handler DrawHome(const Deps& d, const DrawOps& ops) {
  return [&d, &ops](web::Context& c) {
    ListHome(c, d.lists, d.tallies, d.lists.draw(ops.names),
             [&] { return helpers::Encoded(ops.fetch(d.database)); });
  };
}

web::LocalAnswer DrawHomeLocal(const Deps& d, const DrawOps& ops) {
  return ListLocal(d.lists, d.access, d.lists.draw(ops.names));
}

web::Handler DrawSave(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, &list = d.lists.draw(ops.names)](web::Context& c) {
    entities::DrawSave req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const std::string admin = middleware::CallerName(c, d.keymap);
    ReplySaved(c, d.lists, list,
               ops.save(d.database, admin, req.Tanggal, req.Sdata, req.Idrecord, &d.tallies));
  };
}

web::Handler DrawPrizeSave(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, &list = d.lists.draw(ops.names)](web::Context& c) {
    entities::DrawPrizeSave req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const std::string admin = middleware::CallerName(c, d.keymap);
    const auto column = entities::PrizeColumn(ops.names, req.Tipe);
    ReplySaved(
        c, d.lists, list,
        ops.save_prize(d.database, admin, column, req.Prize, req.Sdata, req.Idrecord, &d.tallies));
  };
}

web::Handler DrawGenerate(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, &list = d.lists.draw(ops.names)](web::Context& c) {
    const std::string admin = middleware::CallerName(c, d.keymap);
    // The lists go before the first insert too, and none is stored until the
    // run has ended: a run cut short leaves no list that misses its records.
    ReplySaved(c, d.lists, list,
               ops.generate(
                   d.database, d.runs, admin, [&] { d.lists.Drop(list); }, &d.tallies));
  };
}

web::Handler DrawRange(const Deps& d) {
  return [&d](web::Context& c) {
    entities::DrawRange req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    // Validation has passed, so the draw is one of the fixed table's.
    const entities::DrawNames& n = *entities::DrawNamed(req.Draw);
    if (!d.access.CallerMay(c, n.rule_key)) {
      middleware::forbidden(c);
      return;
    }
    helpers::reply_record(c, models::FetchDrawRange(d.database, n, req.From, req.To));
  };
}

web::Handler DrawWithdraw(const Deps& d) {
  return [&d](web::Context& c) {
    entities::DrawWithdraw req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    // Validation has passed, so the draw is one of the fixed table's.
    const entities::DrawNames& n = *entities::DrawNamed(req.Draw);
    if (!d.access.CallerMay(c, n.rule_key | entities::kWithdrawKey)) {
      middleware::forbidden(c);
      return;
    }
    const std::string admin = middleware::CallerName(c, d.keymap);
    ReplySaved(c, d.lists, d.lists.draw(n),
               models::WithdrawDrawDate(d.database, n, admin, req.Date, &d.tallies));
  };
}

}  // namespace controllers
