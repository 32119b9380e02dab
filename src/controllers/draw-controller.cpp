#include "controllers/draw-controller.hpp"

#include <memory>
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

namespace {

// The draw's cached list; a bulk run of this process holds its fills back.
std::shared_ptr<const CachedList> cached_list(const entities::DrawNames& n,
                                              models::DrawRuns& runs) {
  return std::make_shared<const CachedList>(CachedList{
      .key = n.backend_key,
      .generation = n.generation_key,
      .log_hit = n.log_cache,
      .log_fill = n.log_mysql,
      .read =
          [&n](const std::string& text) {
            auto list = entities::read_draws_cache(n, text);
            return HitBody{std::move(list.message),
                           {{"record", entities::encode(n, list.records)}}};
          },
      .log_delete = n.log_delete_backend,
      .other_key = n.public_key,
      .log_delete_other = n.log_delete_public,
      .hold = [&n, &runs](auto read_start) { return models::DrawRunSince(runs, n, read_start); }});
}

}  // namespace

web::Handler DrawHome(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, list = cached_list(ops.names, d.runs)](web::Context& c) {
    ListHome(c, d.cache, d.tallies, *list, [&] { return helpers::Encoded(ops.fetch(d.database)); });
  };
}

web::LocalAnswer DrawHomeLocal(const Deps& d, const DrawOps& ops) {
  auto list = cached_list(ops.names, d.runs);
  return [list, answer = ListLocal(d.cache, d.access, *list)](web::Context& c, web::Done done) {
    answer(c, std::move(done));
  };
}

web::Handler DrawSave(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, list = cached_list(ops.names, d.runs)](web::Context& c) {
    entities::DrawSave req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const std::string admin = middleware::CallerName(c, d.keymap);
    ReplySaved(c, d.cache, *list,
               ops.save(d.database, admin, req.Tanggal, req.Sdata, req.Idrecord, &d.tallies));
  };
}

web::Handler DrawPrizeSave(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, list = cached_list(ops.names, d.runs)](web::Context& c) {
    entities::DrawPrizeSave req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    const std::string admin = middleware::CallerName(c, d.keymap);
    const auto column = entities::PrizeColumn(ops.names, req.Tipe);
    ReplySaved(
        c, d.cache, *list,
        ops.save_prize(d.database, admin, column, req.Prize, req.Sdata, req.Idrecord, &d.tallies));
  };
}

web::Handler DrawGenerate(const Deps& d, const DrawOps& ops) {
  return [&d, &ops, list = cached_list(ops.names, d.runs)](web::Context& c) {
    const std::string admin = middleware::CallerName(c, d.keymap);
    // The lists go before the first insert too, and none is stored until the
    // run has ended: a run cut short leaves no list that misses its records.
    ReplySaved(c, d.cache, *list,
               ops.generate(
                   d.database, d.runs, admin, [&] { DropList(d.cache, *list); }, &d.tallies));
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
  return [&d, day = cached_list(entities::kDay, d.runs),
          night = cached_list(entities::kNight, d.runs)](web::Context& c) {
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
    ReplySaved(c, d.cache, &n == &entities::kDay ? *day : *night,
               models::WithdrawDrawDate(d.database, n, admin, req.Date, &d.tallies));
  };
}

}  // namespace controllers
