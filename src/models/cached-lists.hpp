// The cached-list policy: the texts this server keeps in the cache store
// (the four list replies and the access facts), each with its key, its
// generation key and expiry, and the steps every user of them takes: a fill
// begun before the database read and stored only while no deletion came
// since, a deletion after a save that renews the generation, and the reset
// of all of them when the store may hold older data. main builds one, with
// the store's cache; the handlers, the guard and vexo4d-admin use it.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "entities/draw-entities.hpp"
#include "helpers/response.hpp"
#include "models/draw-model.hpp"
#include "store/outcome.hpp"
#include "store/redis.hpp"

namespace models {

// What a hit's reply holds besides its status 200 and empty "time": the
// message and the fields read from the cached text, in reply order.
struct HitBody {
  std::string message;
  helpers::MapReply fields;
};

struct CachedList {
  std::string_view key;         // the store key of the text
  std::string_view generation;  // its generation key (store/redis.hpp)
  std::string_view log_hit;     // the line logged on a hit
  std::string_view log_fill;    // the line logged after a read from the database
  // The hit's message and fields from the cached text (none for the access
  // facts, which are no reply).
  std::function<HitBody(const std::string& cached_text)> read;
  std::chrono::seconds expiry{0};  // 0: kept until a save deletes it
  std::string_view log_delete;     // logged before the count of a save's deletion
  // A further key a save deletes (a copy of the list kept by another reader),
  // with its line; none when empty.
  std::string_view other_key{};
  std::string_view log_delete_other{};
  // True when a list read from the database since then must not be stored
  // (a change of many rows in progress in this process).
  std::function<bool(std::chrono::steady_clock::time_point read_start)> hold{};
};

// What a fill began with, taken after the miss and before the database read.
struct Fill {
  std::chrono::steady_clock::time_point start;  // the cache read of the miss
  std::optional<std::string> generation;        // none: the store did not say
};

class CachedLists {
 public:
  // `cache` and `runs` (whose bulk runs hold back the draws' fills) must
  // outlive it.
  CachedLists(redis::Cache& cache, DrawRuns& runs);
  CachedLists(const CachedLists&) = delete;
  CachedLists& operator=(const CachedLists&) = delete;

  redis::Cache& cache() const { return cache_; }

  const CachedList& admins() const;  // /api/alladmin, 300 s
  const CachedList& rules() const;   // /api/alladminrule, until a save
  // The list of a draw (entities::kDay or kNight), kept until a save; a
  // bulk run of the draw in this process holds its fills back.
  const CachedList& draw(const entities::DrawNames& n) const;
  // The access facts under enforce (300 s: a change made behind the
  // server's back, SQL by hand, goes unseen no longer).
  const CachedList& access() const;

  // Reads the generation after a miss, before the database is read.
  Fill BeginFill(const CachedList& list, std::chrono::steady_clock::time_point start) const;
  // Stores the text read from the database after `fill` began, unless the
  // list holds it back, a deletion of the list came in between (then the
  // text may miss that change, and the next read fills it afresh) or the
  // store refused it. The store's failure when it did not answer.
  store::Result<store::Done> Store(const CachedList& list, std::string_view text,
                                   const Fill& fill) const;
  // After a save: deletes the list's keys, each with its line; the list's
  // generation is renewed in the same step, so no fill that began before
  // stores its text. A deletion that cannot reach the store is kept and
  // redone before any later read or fill.
  void Clear(const CachedList& list) const;
  // The same without a line: for a change that follows with Clear once it
  // has ended, and for the access facts.
  void Drop(const CachedList& list) const;
  // After a change of accounts or groups outside a server (vexo4d-admin):
  // the texts that name them go, in every process.
  void ForgetAccounts() const;
  // After a restore: every text, and the public service's copies, go.
  void ForgetAll() const;

  // The texts reset when the store may hold older data (an older snapshot
  // could hold an account disabled since): store::Open takes them, and the
  // first new link after a failure or a restart deletes them and renews
  // their generations before any other command of the process runs.
  static std::span<const redis::ListKeys> Reset();

 private:
  redis::Cache& cache_;
  const CachedList day_;
  const CachedList night_;
};

}  // namespace models
