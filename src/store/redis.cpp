// The writes (SET, DEL), PING, and the close of the Redis half of the store.
#include <hiredis.h>

#include <chrono>
#include <mutex>
#include <string>

#include "store/redis_internal.hpp"

namespace redis {
namespace {

// Runs one command. The reply may be an error reply; null with `f` set when
// no reply came.
Reply run(Cache& cache, Failure& f, const char* fmt, auto... args) {
  Reply r;
  with_link(cache, f, [&](redisContext* c) {
    r = command_on(c, f, fmt, args...);
    return r != nullptr;
  });
  return r;
}

}  // namespace

store::Result<store::Done> SetRedis(Cache& cache, std::string_view key, std::string_view json,
                                    std::chrono::seconds expire) {
  forget(cache, key);
  Failure f;
  Reply r;
  if (expire.count() > 0) {
    std::string ex = std::to_string(expire.count());
    r = run(cache, f, "SET %b %b EX %b", key.data(), key.size(), json.data(), json.size(),
            ex.data(), ex.size());
  } else {
    r = run(cache, f, "SET %b %b", key.data(), key.size(), json.data(), json.size());
  }
  forget(cache, key);
  if (!r) return fault_of(f);
  if (r->type == REDIS_REPLY_ERROR) {
    return store::Fault{store::Fault::Kind::refused, std::string(r->str, r->len)};
  }
  return store::Done{};
}

std::int64_t DeleteRedis(Cache& cache, std::string_view key) {
  forget(cache, key);
  Failure f;
  Reply r = run(cache, f, "DEL %b", key.data(), key.size());
  // An error reply (a store still loading its data, a refused password) left
  // the key in place just as no reply did.
  if (!r || r->type != REDIS_REPLY_INTEGER) {
    const bool error_reply = r && r->type == REDIS_REPLY_ERROR;
    keep_deletion(cache, key, {},
                  error_reply ? std::string(r->str, r->len)
                  : r         ? "unexpected reply"
                              : f.text);
  }
  forget(cache, key);
  if (!r || r->type != REDIS_REPLY_INTEGER) return 0;
  return r->integer;
}

store::Result<store::Done> PingRedis(Cache& cache) {
  Failure f;
  Reply r = run(cache, f, "PING");
  if (!r) return fault_of(f);
  if (r->type == REDIS_REPLY_ERROR) {
    return store::Fault{store::Fault::Kind::refused, std::string(r->str, r->len)};
  }
  return store::Done{};
}

CacheFigures Figures(Cache& cache) {
  CacheFigures out;
  out.failures = cache.failures.load(std::memory_order_relaxed);
  {
    std::lock_guard lock(cache.deletions.mu);
    out.deletions_kept = cache.deletions.failures;
  }
  out.deletions_pending = cache.pending_deletions.load();
  out.local_hits = cache.local_reads.load(std::memory_order_relaxed);
  out.store_reads = cache.store_reads.load(std::memory_order_relaxed);
  return out;
}

void close_cache(Cache& cache) {
  // A last try for the deletions still kept: nobody here redoes them later.
  redo_deletions(cache);
  cache.closed.store(true);
  stop_retrier(cache);
  stop_readers(cache);
  drop_all_links(cache);
}

}  // namespace redis
