// Access control (its settings: access-settings.hpp): the facts the guard
// checks when it is enforced (which accounts are active, with what rights),
// kept in the store beside the lists and deleted by every save of an account
// or group, in whichever server process; and the client's address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "entities/access-entities.hpp"
#include "middleware/access-settings.hpp"
#include "models/cached-lists.hpp"
#include "store/db.hpp"
#include "store/redis.hpp"
#include "web/context.hpp"

namespace middleware {

class Access {
 public:
  // `database` and `lists` (whose cache the facts are kept in) must outlive
  // it.
  Access(AccessSettings settings, db::Pool& database, const models::CachedLists& lists);
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  const AccessSettings& settings() const { return settings_; }
  bool enforced() const { return settings_.enforce; }

  // The facts as of now: those a local answer left in the request, else from
  // the store, else from the database (then stored); or the database's
  // failure. Blocks: never on the I/O thread.
  store::Result<std::shared_ptr<const entities::AccessFacts>> Facts(const web::Context& c) const;

  // The store key whose local copy a local answer reads together with its
  // own; empty when nothing is enforced.
  std::string_view LocalKey() const;
  // Makes room in the request for the facts KeepLocal keeps, on the
  // connection's own thread, where the request also ends: a local answer
  // calls it before it waits (KeepLocal runs on the store's reader thread).
  void BeforeLocal(web::Context& c) const;
  // Keeps in the request the facts of what a local answer read under
  // LocalKey(); false when they cannot serve (absent, or not written under
  // this signing key): the route then runs on a worker.
  bool KeepLocal(web::Context& c, const redis::SharedCached& read) const;

  // After a save of an account or a group: the cached facts go, in every
  // process (and this process's memo of them). Nothing under open.
  void Changed() const;

  // The client (client-address.cpp). Its address: the peer, or, when the
  // peer is a trusted proxy, the last address of X-Forwarded-For that is
  // not one.
  std::string ClientAddress(const web::Context& c) const;
  // True when the peer is one of the trusted proxies.
  bool FromTrustedProxy(const web::Context& c) const;

  // Whether the monitoring page shows to this client: under enforce only to
  // loopback and the addresses named for it (VEXO4D_DASHBOARD_ADDRESSES);
  // always under open.
  bool SeesDashboard(const web::Context& c) const;

  // Whether the caller's checked rights cover `need`; always under open.
  bool CallerMay(const web::Context& c, entities::Rights need) const;

  // The line for the start under enforce: the groups that allow nothing.
  std::string StartLine() const;

 private:
  // The facts of a text the store gave when they are current: written under
  // this signing key, made at most a few minutes ago, and at the database's
  // version of the accounts and groups. The version is asked of the database
  // once for each text the store gives (a key written again, even with the
  // same text, is a new one), and only when `may_ask` (never on the I/O
  // thread): otherwise an unchecked text reads as none. Null when not
  // current; the database's failure when it was asked and failed.
  store::Result<std::shared_ptr<const entities::AccessFacts>> current(
      const redis::SharedCached& read, bool may_ask) const;

  AccessSettings settings_;
  db::Pool& database_;
  const models::CachedLists& lists_;
  // The last text found current, reused while the store gives that copy.
  struct Memo {
    std::shared_ptr<const std::string> text;
    std::uint64_t version = 0;  // the store's copy (redis::SharedCached::version)
    std::shared_ptr<const entities::SignedFacts> facts;
    std::chrono::steady_clock::time_point checked;  // when the database was asked
  };
  mutable std::mutex memo_mu_;
  mutable Memo memo_;
};

}  // namespace middleware
