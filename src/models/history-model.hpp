// The history of changes (tbl_history): every change a save makes to a draw,
// an account or a rule group is written with its entry in one transaction,
// entries chained by hash in commit order (models/history-chain.hpp); the read
// route's entries; the baseline of rows older than the history; and the
// verification of the chain and of the rows against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entities/history-entities.hpp"
#include "helpers/response.hpp"
#include "models/history-chain.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"

namespace models {

// A change of tracked records with its entries, in one transaction on `conn`:
// made (transaction begun, the history's head locked) by Begin, undone when
// dropped without Commit(). Every statement of the change runs on `conn`
// meanwhile. While the history has no entry yet, Begin first writes one
// baseline entry for each row already there, and commits them on their own. Every step gives its
// outcome: on a failure the caller stops, and dropping the change keeps nothing of it.
class HistoryChange {
 public:
  // `actor`: the caller's user name, as the entries name it. The entries
  // committed are counted in `tallies` when given.
  static store::Result<HistoryChange> Begin(db::Conn& conn, std::string_view actor,
                                            Tallies* tallies = nullptr);
  HistoryChange(HistoryChange&&) = default;
  HistoryChange& operator=(HistoryChange&&) = delete;
  HistoryChange(const HistoryChange&) = delete;
  HistoryChange& operator=(const HistoryChange&) = delete;

  // The record of kind `t` whose `column` (a fixed name of `t`'s table)
  // holds `value`, as stored now and locked until the end; none when absent.
  store::Result<std::optional<HistoryValues>> Read(const entities::Tracked& t,
                                                   std::string_view column, db::Param value);
  // The same by the record's key.
  store::Result<std::optional<HistoryValues>> ReadKey(const entities::Tracked& t,
                                                      std::string_view key) {
    return Read(t, t.key_column(), key);
  }
  // The entry of one record's change: what it was (none before a creation)
  // and what it is now (read after the change). `password` ("set",
  // "changed") says that the change set an account's password.
  store::Result<store::Done> Record(const entities::Tracked& t, std::string_view action,
                                    const std::optional<HistoryValues>& before,
                                    const HistoryValues& after, std::string_view password = {});
  // The entry of a record this change removed: what it was, and none after.
  store::Result<store::Done> RecordRemoval(const entities::Tracked& t, std::string_view action,
                                           const HistoryValues& before);
  // Record() with what the record whose `column` holds `value` is now; a
  // record that cannot be read back fails the change with `missing`.
  store::Result<store::Done> RecordNow(const entities::Tracked& t, std::string_view column,
                                       db::Param value, std::string_view action,
                                       const std::optional<HistoryValues>& before,
                                       std::string_view missing, std::string_view password = {});
  // Moves the head to the last entry (and, after a change of an account or a
  // group, the access facts' version: models/access-model.hpp) and commits.
  store::Result<store::Done> Commit();

  // Baseline entries written (and committed) when this change began.
  std::int64_t Baselined() const { return baselined_; }

 private:
  HistoryChange(db::Conn& conn, std::string_view actor, Tallies* tallies);
  store::Result<store::Done> lock_head();
  store::Result<store::Done> baseline();
  store::Result<store::Done> append(HistoryEntry e);

  db::Conn& conn_;
  std::optional<db::Transaction> tx_;
  std::string actor_;
  std::int64_t first_ = 0;  // the head's sequence number when locked
  std::int64_t seq_ = 0;    // the last entry's
  std::string hash_;        // and its hash
  std::int64_t baselined_ = 0;
  bool access_changed_ = false;  // an account's or a group's entry was recorded
  Tallies* tallies_ = nullptr;
};

// "SELECT <each column of kind `t` as text> FROM <its table>".
std::string SelectValues(const entities::Tracked& t);

// POST /api/history: entries newest first, of one kind or all (empty
// `kind`), of one record or all (empty `key`), before sequence number
// `before` (0: from the newest), at most `limit`. Status 200, "Success" with
// the entries, or "Data Not Found" with null; the time of the read. Or the
// database's failure.
store::Result<helpers::Response> FetchHistory(db::Pool& pool, const entities::HistoryQuery& q);

// Writes the baseline entries when the history has none yet and rows exist;
// the number written, or the database's failure.
store::Result<std::int64_t> HistoryBaseline(db::Pool& pool, Tallies* tallies = nullptr);

// "SEQ:HASH" of the head: the last entry, or 0 and the chain's first value;
// or the database's failure.
store::Result<std::string> HistoryHead(db::Pool& pool);

// The outcome of a verification: every fault found, one line each; the
// entries walked and the last one's "SEQ:HASH".
struct HistoryAudit {
  std::vector<std::string> faults;
  std::int64_t entries = 0;
  std::string head;
};
// Walks the whole chain and compares every tracked row with the after-values
// of its latest entry, all in one consistent snapshot. `expect_seq` and
// `expect_hash`, when given, name an entry that must be in the chain as it
// was published. Or the database's failure.
store::Result<HistoryAudit> VerifyHistory(db::Pool& pool,
                                          std::optional<std::int64_t> expect_seq = std::nullopt,
                                          std::string_view expect_hash = {});

}  // namespace models
