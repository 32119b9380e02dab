#include "controllers/cached-list.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "web/elapsed.hpp"
#include "web/log.hpp"
#include "web/prefix.hpp"

namespace controllers {

bool ReplyCacheHit(web::Context& c, const CachedList& list, const helpers::SharedCached& cached,
                   std::chrono::steady_clock::time_point start) {
  if (!cached.found) return false;
  auto prefix = web::reuse_or_build(web::prefix_memo(list.key), cached.text, cached.version, [&] {
    return web::open_last_string(list.build(*cached.text));
  });
  web::log_line(list.log_hit);
  web::reply_json_split(c, 200, std::move(prefix),
                        web::close_last_string(web::elapsed_since(start)));
  return true;
}

void FromLocalCopy(CachedList list, web::Done done) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view key = list.key;
  helpers::GetRedisLocal(key, [list = std::move(list), done = std::move(done),
                               start](std::optional<helpers::SharedCached> cached) {
    if (!cached || !cached->found) return done(nullptr);
    done([list, cached = std::move(*cached), start](web::Context& c) {
      ReplyCacheHit(c, list, cached, start);
    });
  });
}

}  // namespace controllers
