#include "controllers/cached-list.hpp"

#include <optional>
#include <utility>

#include "base/elapsed.hpp"
#include "base/log.hpp"
#include "web/prefix.hpp"

namespace controllers {
namespace {

using std::chrono::steady_clock;

// A list request that read the database before a save and stores its reply
// after the save deleted the key would leave the old list cached. The save
// therefore deletes the key a second time this long after the first deletion,
// and a fill that took longer than this (from its cache read to its store)
// deletes its own fill: one of the two always removes such a stale list. The
// second deletion lives in this process only, so a crash within this time
// can leave a stale list until the next save.
constexpr auto kSecondDeletion = std::chrono::seconds{1};

void log_count(std::string_view prefix, std::int64_t count) {
  std::string line(prefix);
  line += std::to_string(count);
  base::log_line(line);
}

void run_second_deletions(SecondDeletions& d) {
  std::unique_lock lock(d.m);
  for (;;) {
    d.cv.wait(lock, [&] { return d.stopping || !d.queue.empty(); });
    if (d.queue.empty()) return;  // stopping with nothing left
    const auto next = d.queue.front();
    // When stopping, what is pending is deleted at once: the store still
    // lives (its owner ends after this one), and a save must not leave a
    // stale fill behind because the process ended.
    if (!d.stopping && steady_clock::now() < next.when) {
      d.cv.wait_until(lock, next.when);
      continue;
    }
    d.queue.pop_front();
    lock.unlock();
    try {
      log_count(next.log_line, redis::DeleteRedis(next.key));
    } catch (...) {
      // A failed deletion counts as none; nothing waits for this one.
    }
    lock.lock();
  }
}

}  // namespace

SecondDeletions::SecondDeletions() : thread([this] { run_second_deletions(*this); }) {}

SecondDeletions::~SecondDeletions() {
  {
    std::lock_guard lock(m);
    stopping = true;
  }
  cv.notify_one();
  thread.join();
}

bool ReplyCacheHit(web::Context& c, const CachedList& list, const redis::SharedCached& cached,
                   std::chrono::steady_clock::time_point start) {
  if (!cached.found) return false;
  auto prefix = web::reuse_or_build(web::prefix_memo(list.key), cached.text, cached.version, [&] {
    return web::open_last_string(list.build(*cached.text));
  });
  base::log_line(list.log_hit);
  web::reply_json_split(c, 200, std::move(prefix),
                        web::close_last_string(base::elapsed_since(start)));
  return true;
}

void ListLocal(CachedList list, web::Done done) {
  const auto start = std::chrono::steady_clock::now();
  const std::string_view key = list.key;
  redis::GetRedisLocal(key, [list = std::move(list), done = std::move(done),
                             start](std::optional<redis::SharedCached> cached) {
    if (!cached || !cached->found) return done(nullptr);
    done([list, cached = std::move(*cached), start](web::Context& c) {
      ReplyCacheHit(c, list, cached, start);
    });
  });
}

void StoreList(const CachedList& list, std::string_view text, steady_clock::time_point read_start) {
  if (list.hold && list.hold(read_start)) return;
  redis::SetRedis(list.key, text, list.expiry);
  // A fill this slow may hold a list from before a save whose second
  // deletion has already passed; drop it rather than keep it until the next save.
  if (steady_clock::now() - read_start > kSecondDeletion) redis::DeleteRedis(list.key);
}

void DropList(const CachedList& list) {
  redis::DeleteRedis(list.key);
  if (!list.other_key.empty()) redis::DeleteRedis(list.other_key);
}

void ClearList(const CachedList& list) {
  log_count(list.log_delete, redis::DeleteRedis(list.key));
  if (!list.other_key.empty()) log_count(list.log_delete_other, redis::DeleteRedis(list.other_key));
  auto& d = OwnedSecondDeletions();
  {
    std::lock_guard lock(d.m);
    d.queue.push_back({steady_clock::now() + kSecondDeletion, list.key, list.log_delete_again});
  }
  d.cv.notify_one();
}

}  // namespace controllers
