#include "controllers/draw-controller.hpp"

#include <chrono>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "controllers/cached-list.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/draw-model.hpp"
#include "store/redis.hpp"
#include "web/body.hpp"

namespace controllers {

namespace {

CachedList cached_list(const entities::DrawNames& n) {
  return {
      .key = n.backend_key,
      .generation = n.generation_key,
      .log_hit = n.log_cache,
      .build =
          [&n](const std::string& text) {
            const auto list = entities::read_draws_cache(n, text);
            return helpers::encode(helpers::MapReply{{"status", helpers::number(200)},
                                                     {"message", helpers::quoted(list.message)},
                                                     {"record", entities::encode(n, list.records)},
                                                     {"time", helpers::quoted("")}});
          },
      .log_delete = n.log_delete_backend,
      .other_key = n.public_key,
      .log_delete_other = n.log_delete_public,
      .hold = [&n](auto read_start) { return models::DrawRunSince(n, read_start); }};
}

}  // namespace

void DrawHome(web::Context& c, const DrawOps& d) {
  const auto& n = d.names;
  const auto start = std::chrono::steady_clock::now();
  if (ReplyCacheHit(c, cached_list(n), redis::GetRedisShared(n.backend_key), start)) return;
  const auto fill = BeginFill(cached_list(n), start);
  const auto reply = d.fetch();
  StoreList(cached_list(n), helpers::encode(reply), fill);
  base::log_line(n.log_mysql);
  helpers::reply_record(c, reply);
}

void DrawHomeLocal(const DrawOps& d, const middleware::Access& access, web::Context& c,
                   web::Done done) {
  ListLocal(cached_list(d.names), access, c, std::move(done));
}

void DrawSave(web::Context& c, const DrawOps& d) {
  entities::DrawSave req;
  const auto fields = entities::fields(req);
  if (!helpers::bind(c, fields)) return;
  const std::string admin = middleware::CallerName(c);
  const auto out = d.save(admin, req.Tanggal, req.Sdata, req.Idrecord);
  ClearList(cached_list(d.names));
  helpers::reply_record(c, out);
}

void DrawPrizeSave(web::Context& c, const DrawOps& d) {
  entities::DrawPrizeSave req;
  const auto fields = entities::fields(req);
  if (!helpers::bind(c, fields)) return;
  const std::string admin = middleware::CallerName(c);
  const auto column = entities::PrizeColumn(d.names, req.Tipe);
  const auto out = d.save_prize(admin, column, req.Prize, req.Sdata, req.Idrecord);
  ClearList(cached_list(d.names));
  helpers::reply_record(c, out);
}

void DrawGenerate(web::Context& c, const DrawOps& d) {
  const auto& n = d.names;
  const std::string admin = middleware::CallerName(c);
  // The lists go before the first insert too, and none is stored until the
  // run has ended: a run cut short leaves no list that misses its records.
  const auto out = d.generate(admin, [&n] { DropList(cached_list(n)); });
  ClearList(cached_list(n));
  helpers::reply_record(c, out);
}

web::Handler DrawRange(const middleware::Access& access) {
  return [&access](web::Context& c) {
    entities::DrawRange req;
    const auto fields = entities::fields(req);
    if (!helpers::bind(c, fields)) return;
    // Validation has passed, so the draw is one of the fixed table's.
    const entities::DrawNames& n = *entities::DrawNamed(req.Draw);
    if (!access.CallerMay(c, n.rule_key)) {
      middleware::forbidden(c);
      return;
    }
    helpers::reply_record(c, models::FetchDrawRange(n, req.From, req.To));
  };
}

}  // namespace controllers
