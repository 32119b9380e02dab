#include "controllers/draw-controller.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "helpers/redis.hpp"
#include "helpers/response.hpp"
#include "middleware/middleware.hpp"
#include "models/draw-model.hpp"
#include "web/body.hpp"
#include "web/elapsed.hpp"
#include "web/log.hpp"
#include "web/prefix.hpp"

namespace controllers {

namespace {

// A cache hit's map reply with an empty time, split before the time's text:
// built once per distinct cached text.
std::shared_ptr<const web::Prefix> cached_list_prefix(const entities::DrawNames& n,
                                                      const helpers::SharedCached& cached) {
  const auto build = [&] {
    const auto list = models::ReadCachedDraws(n, *cached.text);
    return web::open_last_string(
        helpers::encode(helpers::MapReply{{"status", helpers::number(200)},
                                          {"message", helpers::quoted(list.message)},
                                          {"record", models::EncodeDraws(n, list.records)},
                                          {"time", helpers::quoted("")}}));
  };
  return web::reuse_or_build(web::prefix_memo(n.backend_key), cached.text, cached.version, build);
}

}  // namespace

void DrawHome(web::Context& c, const entities::DrawNames& n) {
  const auto start = std::chrono::steady_clock::now();
  const auto cached = helpers::GetRedisShared(n.backend_key);
  if (cached.found) {
    auto prefix = cached_list_prefix(n, cached);
    web::log_line(n.log_cache);
    web::reply_json_split(c, 200, std::move(prefix),
                          web::close_last_string(web::elapsed_since(start)));
    return;
  }
  const auto reply = models::FetchDraws(n);
  models::StoreDraws(n, reply, start);
  web::log_line(n.log_mysql);
  helpers::reply_record(c, reply);
}

void DrawSave(web::Context& c, const entities::DrawNames& n) {
  entities::DrawSave req;
  const auto fields = entities::fields(req);
  if (!web::bind(c, fields)) return;
  const std::string admin = middleware::CallerName(c);
  const auto out = models::SaveDrawDate(n, admin, req.Tanggal, req.Sdata, req.Idrecord);
  models::ClearDrawCache(n);
  helpers::reply_record(c, out);
}

void DrawPrizeSave(web::Context& c, const entities::DrawNames& n) {
  entities::DrawPrizeSave req;
  const auto fields = entities::fields(req);
  if (!web::bind(c, fields)) return;
  const std::string admin = middleware::CallerName(c);
  const auto column = entities::PrizeColumn(n, req.Tipe);
  const auto out = models::SaveDrawPrize(n, admin, column, req.Prize, req.Sdata, req.Idrecord);
  models::ClearDrawCache(n);
  helpers::reply_record(c, out);
}

void DrawGenerate(web::Context& c, const entities::DrawNames& n) {
  const std::string admin = middleware::CallerName(c);
  const auto out = models::GenerateDraws(n, admin);
  models::ClearDrawCache(n);
  helpers::reply_record(c, out);
}

}  // namespace controllers
