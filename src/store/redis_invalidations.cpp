// The invalidation reader: one thread per store that keeps an
// invalidation connection up and applies what the store sends on it.
#include <hiredis.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "store/redis_internal.hpp"

namespace redis {
namespace {

// Applies one message of the invalidation connection; false for anything
// this connection should never receive.
bool apply_locked(Tracker& t, const redisReply* r) {
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 2 ||
      r->element[0]->type != REDIS_REPLY_STRING) {
    return false;
  }
  const std::string_view kind(r->element[0]->str, r->element[0]->len);
  if (kind == "pong") {
    ++t.pongs_seen;
    t.cv.notify_all();
    return true;
  }
  if (kind == "subscribe") return true;
  if (kind != "message" || r->elements != 3) return false;
  const redisReply* keys = r->element[2];
  if (keys->type != REDIS_REPLY_ARRAY) {
    drop_all_locked(t);  // null: the store was flushed
    return true;
  }
  for (std::size_t i = 0; i < keys->elements; ++i) {
    const redisReply* k = keys->element[i];
    if (k->type == REDIS_REPLY_STRING) {
      invalidate_locked(t, std::string(k->str, k->len));
    } else {
      drop_all_locked(t);
    }
  }
  return true;
}

// CLIENT ID, broadcast tracking redirected to this very connection, SUBSCRIBE.
bool subscribe(redisContext* c) {
  Failure f;
  Reply id = command_on(c, f, "CLIENT ID");
  if (!id || id->type != REDIS_REPLY_INTEGER) return false;
  const std::string own = std::to_string(id->integer);
  Reply on = command_on(c, f, "CLIENT TRACKING ON REDIRECT %b BCAST", own.data(), own.size());
  if (!on || on->type != REDIS_REPLY_STATUS) return false;
  Reply sub = command_on(c, f, "SUBSCRIBE __redis__:invalidate");
  if (!sub || sub->type != REDIS_REPLY_ARRAY || sub->elements != 3) return false;
  // Blocking reads with no time limit: a silent connection is caught by the
  // PING wait, which then shuts the socket down.
  constexpr timeval kNoLimit{0, 0};
  return redisSetTimeout(c, kNoLimit) == REDIS_OK && redisEnableKeepAlive(c) == REDIS_OK;
}

}  // namespace

// Reader thread: one invalidation connection after another while they come
// up; exits when one cannot be made (the next read starts a new thread) and
// once the store closes.
void read_invalidations(Cache* cache) {
  Tracker* t = &cache->tracker;
  const auto timeout = cache->target.timeout;
  // Looks at least this often whether a PING has gone unanswered too long.
  const int poll_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
      1000, std::max<std::chrono::milliseconds::rep>(10, timeout.count() / 2)));
  for (;;) {
    Failure f;
    Link l = cache->closed.load() ? nullptr : open_link(*cache, f);
    if (l && !subscribe(l.get())) l.reset();
    {
      std::lock_guard lock(t->mu);
      if (!l || cache->closed.load()) {
        t->running = false;
        t->next_start = Clock::now() + t->retry;
        t->retry = std::min<Clock::duration>(t->retry * 2, kLastRetry);
        t->cv.notify_all();
        return;
      }
      ++t->generation;
      t->up = true;
      t->fd = l->fd;
      t->pings_sent = 0;
      t->pongs_seen = 0;
      t->ping_scheduled = false;
      t->retry = kFirstRetry;
      drop_all_locked(*t);
    }
    Answers answers;
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(l->reader, &raw) != REDIS_OK) break;
      if (raw == nullptr) {
        // Nothing buffered: wait for bytes, looking now and then whether a
        // PING has gone unanswered too long (a silent store: start over).
        pollfd p{l->fd, POLLIN, 0};
        const int n = ::poll(&p, 1, poll_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          std::unique_lock lock(t->mu);
          if (ping_in_flight_locked(*t) && Clock::now() - t->ping_at > timeout) {
            lock.unlock();
            // The reads waiting for this PING go to the store next: it will
            // not answer them either.
            mark_down(*cache, {"redis: no answer in time", false, true});
            break;
          }
          continue;
        }
        if (redisBufferRead(l.get()) != REDIS_OK) break;
        continue;
      }
      Reply r(static_cast<redisReply*>(raw));
      {
        std::lock_guard lock(t->mu);
        if (!apply_locked(*t, r.get())) break;
        settle_waiters_locked(*cache, answers);
      }
      answer_all(answers);
      send_scheduled_ping(*t);
    }
    {
      std::lock_guard lock(t->mu);
      t->up = false;
      t->fd = -1;
      ++t->generation;
      drop_all_locked(*t);
      fail_waiters_locked(*t, answers);
      t->cv.notify_all();
    }
    answer_all(answers);
    // The store may be another one when the next connection comes up.
    if (!cache->closed.load()) note_loss(*cache);
  }
}

}  // namespace redis
