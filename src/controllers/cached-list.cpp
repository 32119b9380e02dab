#include "controllers/cached-list.hpp"

#include <optional>
#include <utility>

#include "base/elapsed.hpp"
#include "base/log.hpp"
#include "web/prefix.hpp"

namespace controllers {
namespace {

using std::chrono::steady_clock;

void log_count(std::string_view prefix, std::int64_t count) {
  std::string line(prefix);
  line += std::to_string(count);
  base::log_line(line);
}

redis::ListKeys keys_of(const CachedList& list) { return {list.key, list.generation}; }

}  // namespace

bool ReplyCacheHit(web::Context& c, const CachedList& list, const redis::SharedCached& cached,
                   std::chrono::steady_clock::time_point start) {
  if (!cached.found) return false;
  auto prefix =
      web::reuse_or_build(web::prefix_memo(c, list.key), cached.text, cached.version,
                          [&] { return web::open_last_string(list.build(*cached.text)); });
  base::log_line(list.log_hit);
  web::reply_json_split(c, 200, std::move(prefix),
                        web::close_last_string(base::elapsed_since(start)));
  return true;
}

void ListLocal(CachedList list, const middleware::Access& access, web::Context& c, web::Done done) {
  const auto start = std::chrono::steady_clock::now();
  // The guard's facts come in the same read: one wait for both.
  const std::string_view both[] = {list.key, access.LocalKey()};
  const std::span<const std::string_view> keys(both, access.LocalKey().empty() ? 1 : 2);
  redis::GetRedisLocal(keys, c.start,
                       [list = std::move(list), &access, &c, done = std::move(done),
                        start](std::optional<std::vector<redis::SharedCached>> read) {
                         if (!read || !read->front().found) return done(nullptr);
                         if (read->size() > 1 && !access.KeepLocal(c, (*read)[1]))
                           return done(nullptr);
                         done([list, cached = std::move(read->front()), start](web::Context& c) {
                           ReplyCacheHit(c, list, cached, start);
                         });
                       });
}

Fill BeginFill(const CachedList& list, steady_clock::time_point start) {
  return {start, redis::GetGeneration(list.generation)};
}

void StoreList(const CachedList& list, std::string_view text, const Fill& fill) {
  if (list.hold && list.hold(fill.start)) return;
  redis::SetRedisIfCurrent(keys_of(list), text, list.expiry, fill.generation);
}

void DropList(const CachedList& list) {
  redis::DeleteList(keys_of(list));
  if (!list.other_key.empty()) redis::DeleteRedis(list.other_key);
}

void ClearList(const CachedList& list) {
  log_count(list.log_delete, redis::DeleteList(keys_of(list)));
  if (!list.other_key.empty()) log_count(list.log_delete_other, redis::DeleteRedis(list.other_key));
}

}  // namespace controllers
