/*
 * Answers list requests from cached text and falls back to a database read that refills the cache.
 * A hit is sent in two pieces: a prefix reused between requests and a short tail holding the
 * elapsed time. ListHome reads the store on each call, while ListLocal builds a handler from a
 * local copy or reports that it has none. Both end in ReplyCacheHit, so their hits look alike.
 * ReplySaved clears a list once its save has run.
 */
#include "controllers/cached-list.hpp"

#include <optional>
#include <utility>

#include "base/elapsed.hpp"
#include "base/log.hpp"
#include "web/prefix.hpp"

namespace controllers {
namespace {

using std::chrono::steady_clock;

// The whole map reply of a hit, with an empty "time".
std::string hit_reply(const models::CachedList& list, const std::string& text) {
  models::HitBody body = list.read(text);
  helpers::MapReply m{{"status", helpers::number(200)}, {"message", helpers::quoted(body.message)}};
  for (auto& field : body.fields) m.push_back(std::move(field));
  // The time has to come out as the reply's last string: the prefix is cut inside it, and the
  // elapsed time is written there for each request.
  m.emplace_back("time", helpers::quoted(""));
  return helpers::encode(std::move(m));
}

}  // namespace

bool ReplyCacheHit(web::Context& c, const models::CachedList& list,
                   const redis::SharedCached& cached, std::chrono::steady_clock::time_point start) {
  if (!cached.found) return false;
  auto prefix =
      web::reuse_or_build(web::prefix_memo(c, list.key), cached.text, cached.version,
                          [&] { return web::open_last_string(hit_reply(list, *cached.text)); });
  base::log_line(list.log_hit);
  web::reply_json_split(c, 200, std::move(prefix),
                        web::close_last_string(base::elapsed_since(start)));
  return true;
}

void ListHome(web::Context& c, const models::CachedLists& lists, models::Tallies& tallies,
              const models::CachedList& list,
              const std::function<store::Result<std::string>()>& fetch) {
  const auto start = steady_clock::now();
  if (ReplyCacheHit(c, list, redis::GetRedisShared(lists.cache(), list.key), start)) return;
  // Begun before the database read and handed to Store with the text, so the fill spans the whole
  // read. Starting it after fetch would hide a change made meanwhile.
  const auto fill = lists.BeginFill(list, start);
  auto text = fetch();
  if (!text) return helpers::ReplyFault(c, text.fault());
  models::count(tallies.list_fills);
  // Store comes before the reply because the text is moved away when it is sent.
  if (const auto stored = lists.Store(list, *text, fill); !stored) {
    return helpers::ReplyFault(c, stored.fault());
  }
  base::log_line(list.log_fill);
  web::reply_json(c, 200, std::move(*text));
}

web::LocalAnswer ListLocal(const models::CachedLists& lists, const middleware::Access& access,
                           const models::CachedList& list) {
  return [&lists, &access, &list](web::Context& c, web::Done done) {
    const auto start = steady_clock::now();
    // The guard's facts come in the same read: one wait for both.
    const std::string_view both[] = {list.key, access.LocalKey()};
    // With no access key to read, the span covers the list's key alone and the second array entry
    // is left out.
    const std::span<const std::string_view> keys(both, access.LocalKey().empty() ? 1 : 2);
    access.BeforeLocal(c);
    redis::GetRedisLocal(lists.cache(), keys, c.start,
                         [&list, &access, &c, done = std::move(done),
                          start](std::optional<std::vector<redis::SharedCached>> read) {
                           if (!read || !read->front().found) return done(nullptr);
                           // A second entry exists only when the access facts were asked for; if
                           // KeepLocal turns them down, the list's copy goes unused.
                           if (read->size() > 1 && !access.KeepLocal(c, (*read)[1]))
                             return done(nullptr);
                           // The copy moves into the handler, which can then answer without
                           // another cache read. It was found above, so ReplyCacheHit returns true
                           // here.
                           done([&list, cached = std::move(read->front()), start](web::Context& c) {
                             ReplyCacheHit(c, list, cached, start);
                           });
                         });
  };
}

void ReplySaved(web::Context& c, const models::CachedLists& lists, const models::CachedList& list,
                const store::Result<helpers::Response>& saved) {
  if (!saved) return helpers::ReplyFault(c, saved.fault());
  lists.Clear(list);
  helpers::reply_record(c, *saved);
}

}  // namespace controllers
