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

// The whole map reply of a hit, with an empty "time".
std::string hit_reply(const CachedList& list, const std::string& text) {
  HitBody body = list.read(text);
  helpers::MapReply m{{"status", helpers::number(200)}, {"message", helpers::quoted(body.message)}};
  for (auto& field : body.fields) m.push_back(std::move(field));
  m.emplace_back("time", helpers::quoted(""));
  return helpers::encode(std::move(m));
}

}  // namespace

bool ReplyCacheHit(web::Context& c, const CachedList& list, const redis::SharedCached& cached,
                   std::chrono::steady_clock::time_point start) {
  if (!cached.found) return false;
  auto prefix =
      web::reuse_or_build(web::prefix_memo(c, list.key), cached.text, cached.version,
                          [&] { return web::open_last_string(hit_reply(list, *cached.text)); });
  base::log_line(list.log_hit);
  web::reply_json_split(c, 200, std::move(prefix),
                        web::close_last_string(base::elapsed_since(start)));
  return true;
}

void ListHome(web::Context& c, redis::Cache& cache, models::Tallies& tallies,
              const CachedList& list, const std::function<store::Result<std::string>()>& fetch) {
  const auto start = steady_clock::now();
  if (ReplyCacheHit(c, list, redis::GetRedisShared(cache, list.key), start)) return;
  const auto fill = BeginFill(cache, list, start);
  auto text = fetch();
  if (!text) helpers::EndWith(text.fault());
  models::count(tallies.list_fills);
  if (const auto stored = StoreList(cache, list, *text, fill); !stored) {
    helpers::EndWith(stored.fault());
  }
  base::log_line(list.log_fill);
  web::reply_json(c, 200, std::move(*text));
}

web::LocalAnswer ListLocal(redis::Cache& cache, const middleware::Access& access,
                           const CachedList& list) {
  return [&cache, &access, &list](web::Context& c, web::Done done) {
    const auto start = steady_clock::now();
    // The guard's facts come in the same read: one wait for both.
    const std::string_view both[] = {list.key, access.LocalKey()};
    const std::span<const std::string_view> keys(both, access.LocalKey().empty() ? 1 : 2);
    redis::GetRedisLocal(cache, keys, c.start,
                         [&list, &access, &c, done = std::move(done),
                          start](std::optional<std::vector<redis::SharedCached>> read) {
                           if (!read || !read->front().found) return done(nullptr);
                           if (read->size() > 1 && !access.KeepLocal(c, (*read)[1]))
                             return done(nullptr);
                           done([&list, cached = std::move(read->front()), start](web::Context& c) {
                             ReplyCacheHit(c, list, cached, start);
                           });
                         });
  };
}

Fill BeginFill(redis::Cache& cache, const CachedList& list, steady_clock::time_point start) {
  return {start, redis::GetGeneration(cache, list.generation)};
}

store::Result<store::Done> StoreList(redis::Cache& cache, const CachedList& list,
                                     std::string_view text, const Fill& fill) {
  if (list.hold && list.hold(fill.start)) return store::Done{};
  const auto stored =
      redis::SetRedisIfCurrent(cache, keys_of(list), text, list.expiry, fill.generation);
  if (!stored) return stored.fault();
  return store::Done{};
}

void ReplySaved(web::Context& c, redis::Cache& cache, const CachedList& list,
                const store::Result<helpers::Response>& saved) {
  if (!saved) helpers::EndWith(saved.fault());
  ClearList(cache, list);
  helpers::reply_record(c, *saved);
}

void DropList(redis::Cache& cache, const CachedList& list) {
  redis::DeleteList(cache, keys_of(list));
  if (!list.other_key.empty()) redis::DeleteRedis(cache, list.other_key);
}

void ClearList(redis::Cache& cache, const CachedList& list) {
  log_count(list.log_delete, redis::DeleteList(cache, keys_of(list)));
  if (!list.other_key.empty()) {
    log_count(list.log_delete_other, redis::DeleteRedis(cache, list.other_key));
  }
}

}  // namespace controllers
