#include "models/history-model.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include "base/elapsed.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "models/access-model.hpp"

namespace models {
namespace {

constexpr std::string_view kLockHead =
    "SELECT seq, hash FROM tbl_history_head WHERE id = 1 FOR UPDATE";
constexpr std::string_view kMakeHead =
    "INSERT IGNORE INTO tbl_history_head (id, seq, hash) VALUES (1, 0, ?)";
constexpr std::string_view kMoveHead = "UPDATE tbl_history_head SET seq = ?, hash = ? WHERE id = 1";
constexpr std::string_view kAppend =
    "INSERT INTO tbl_history (seq, changed_at, actor, kind, record_key, action, before_values,"
    " after_values, hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kReadHead = "SELECT seq, hash FROM tbl_history_head WHERE id = 1";

constexpr std::string_view kBaselineActor = "baseline";

// The entries' read, one text per shape of filter: by kind, by key, both, none.
std::string history_select(bool by_kind, bool by_key) {
  std::string sql =
      "SELECT seq, CAST(changed_at AS CHAR), actor, kind, record_key, action, before_values,"
      " after_values, hash FROM tbl_history WHERE seq < ?";
  if (by_kind) sql += " AND kind = ?";
  if (by_key) sql += " AND record_key = ?";
  sql += " ORDER BY seq DESC LIMIT ?";
  return sql;
}

// A stored values text as the reply gives it: the object, null, or (should
// the stored text be no values text) that text as a string.
void write_values(base::json::Writer& w, const std::string& text) {
  const auto values = ParseValues(text);
  if (!values) {
    w.string(text);
    return;
  }
  if (values->none) {
    w.null();
    return;
  }
  w.begin_object();
  for (const auto& [key, value] : values->fields) {
    w.key(key);
    if (value) {
      w.string(*value);
    } else {
      w.null();
    }
  }
  w.end_object();
}

}  // namespace

// Names come from the fixed tables of entities/history-entities only.
std::string SelectValues(const entities::Tracked& t) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "CAST(";
    sql += t.columns[i].column;
    sql += " AS CHAR)";
  }
  sql += " FROM ";
  sql += t.table;
  return sql;
}

HistoryChange::HistoryChange(db::Conn& conn, std::string_view actor, Tallies* tallies)
    : conn_(conn), actor_(ValidText(actor)), tallies_(tallies) {}

store::Result<HistoryChange> HistoryChange::Begin(db::Conn& conn, std::string_view actor,
                                                  Tallies* tallies) {
  HistoryChange change(conn, actor, tallies);
  if (auto locked = change.lock_head(); !locked) return locked.fault();
  if (change.seq_ == 0) {
    // The baseline is a change of its own, kept whatever becomes of this one.
    if (auto based = change.baseline(); !based) return based.fault();
    if (change.seq_ != change.first_) {
      change.baselined_ = change.seq_ - change.first_;
      if (auto kept = change.Commit(); !kept) return kept.fault();
      if (auto locked = change.lock_head(); !locked) return locked.fault();
    }
  }
  return store::Result<HistoryChange>(std::move(change));
}

// Locks the head row with the first statement of the transaction (the
// SELECT ... FOR UPDATE of kLockHead), before any row of a tracked table or
// of the history is read with a lock or written. Every change of a tracked
// table made by this system goes through here, so such changes run one after
// another and their entries take gap-free numbers in commit order, whichever
// process makes them. No deadlock can arise: a change holds nothing when it
// waits for the head, so the head's holder is the only change holding rows.
// The only other writers of these tables are sign-in batches, which stamp
// account rows (columns the history leaves out) and never ask for the head.
// The one row of the head's holder that a batch can wait for is the account
// an account change edits, and that change, once it holds that row, waits
// for nothing a batch holds (it writes only its own entries and the head).
store::Result<store::Done> HistoryChange::lock_head() {
  for (int attempt = 0;; ++attempt) {
    auto begun = db::Transaction::Begin(conn_, db::Reads::Latest);
    if (!begun) return begun.fault();
    tx_.emplace(std::move(*begun));
    const auto rows = db::query(conn_, kLockHead);
    if (!rows) return rows.fault();
    if (!rows->empty()) {
      first_ = seq_ = db::integer(rows->front(), 0);
      hash_ = db::text(rows->front(), 1);
      return store::Done{};
    }
    if (attempt > 0) {
      return store::Fault{store::Fault::Kind::refused, "history: the head row cannot be made"};
    }
    // No head row (a schema applied before the history, or a history emptied
    // by hand). It is made outside any transaction: two first changes that
    // both inserted it inside theirs could each wait for the other's insert.
    tx_.reset();
    if (auto made = db::exec(conn_, kMakeHead, {kChainStart}); !made) return made.fault();
  }
}

// The rows that were there before the history: one entry each, in the
// order of kTracked and of their keys.
store::Result<store::Done> HistoryChange::baseline() {
  for (const entities::Tracked* t : entities::kTracked) {
    const auto rows =
        db::query(conn_, SelectValues(*t) + " ORDER BY " + std::string(t->key_column()));
    if (!rows) return rows.fault();
    for (const auto& row : *rows) {
      HistoryEntry e{.seq = 0,
                     .at = {},
                     .actor = std::string(kBaselineActor),
                     .kind = std::string(t->kind),
                     .key = ValidText(row.front().value_or("")),
                     .action = "baseline",
                     .before = "null",
                     .after = ValuesText(*t, row)};
      if (auto appended = append(std::move(e)); !appended) return appended;
    }
  }
  if (seq_ > first_) {
    base::log_line("History: baseline of " + std::to_string(seq_ - first_) + " rows");
  }
  return store::Done{};
}

store::Result<std::optional<HistoryValues>> HistoryChange::Read(const entities::Tracked& t,
                                                                std::string_view column,
                                                                db::Param value) {
  auto rows = db::query(
      conn_, SelectValues(t) + " WHERE " + std::string(column) + " = ? LIMIT 1 FOR UPDATE",
      {value});
  if (!rows) return rows.fault();
  if (rows->empty()) return std::optional<HistoryValues>();
  return std::optional<HistoryValues>(std::move(rows->front()));
}

store::Result<store::Done> HistoryChange::Record(const entities::Tracked& t,
                                                 std::string_view action,
                                                 const std::optional<HistoryValues>& before,
                                                 const HistoryValues& after,
                                                 std::string_view password) {
  // The number and time are the append's.
  HistoryEntry e{.seq = 0,
                 .at = {},
                 .actor = actor_,
                 .kind = std::string(t.kind),
                 .key = ValidText(after.empty() ? "" : after.front().value_or("")),
                 .action = std::string(action),
                 .before = before ? ValuesText(t, *before) : "null",
                 .after = ValuesText(t, after, password)};
  access_changed_ =
      access_changed_ || &t == &entities::kTrackedAdmin || &t == &entities::kTrackedRule;
  return append(std::move(e));
}

store::Result<store::Done> HistoryChange::RecordRemoval(const entities::Tracked& t,
                                                        std::string_view action,
                                                        const HistoryValues& before) {
  HistoryEntry e{.seq = 0,
                 .at = {},
                 .actor = actor_,
                 .kind = std::string(t.kind),
                 .key = ValidText(before.empty() ? "" : before.front().value_or("")),
                 .action = std::string(action),
                 .before = ValuesText(t, before),
                 .after = "null"};
  access_changed_ =
      access_changed_ || &t == &entities::kTrackedAdmin || &t == &entities::kTrackedRule;
  return append(std::move(e));
}

store::Result<store::Done> HistoryChange::RecordNow(const entities::Tracked& t,
                                                    std::string_view column, db::Param value,
                                                    std::string_view action,
                                                    const std::optional<HistoryValues>& before,
                                                    std::string_view missing,
                                                    std::string_view password) {
  const auto after = Read(t, column, value);
  if (!after) return after.fault();
  if (!*after) return store::Fault{store::Fault::Kind::refused, std::string(missing)};
  return Record(t, action, before, **after, password);
}

store::Result<store::Done> HistoryChange::append(HistoryEntry e) {
  e.seq = seq_ + 1;
  e.at = HistoryTime();
  std::string hash = ChainHash(hash_, CanonicalEntry(e));
  const auto w = db::exec(conn_, kAppend,
                          {e.seq, e.at, e.actor, e.kind, e.key, e.action, e.before, e.after, hash});
  if (!w) return w.fault();
  // Only an entry written past the head could hold the number.
  if (w->duplicate) {
    return store::Fault{store::Fault::Kind::refused, "history: entry " + std::to_string(e.seq) +
                                                         " exists already past the head"};
  }
  seq_ = e.seq;
  hash_ = std::move(hash);
  return store::Done{};
}

store::Result<store::Done> HistoryChange::Commit() {
  if (seq_ != first_) {
    if (auto moved = db::exec(conn_, kMoveHead, {seq_, hash_}); !moved) return moved.fault();
  }
  // A change of an account or a group makes every cached copy of the access
  // facts stale, in the same transaction.
  if (std::exchange(access_changed_, false)) {
    if (auto moved = MoveAccessVersion(conn_); !moved) return moved;
  }
  auto committed = tx_->commit();
  if (committed && tallies_ != nullptr) {
    count(tallies_->history_entries, static_cast<std::uint64_t>(seq_ - first_));
  }
  return committed;
}

store::Result<helpers::Response> FetchHistory(db::Pool& pool, const entities::HistoryQuery& q) {
  const auto start = std::chrono::steady_clock::now();
  const bool by_kind = !q.Kind.empty();
  const bool by_key = !q.Key.empty();
  std::vector<db::Param> params{q.Before > 0 ? q.Before : std::numeric_limits<std::int64_t>::max()};
  if (by_kind) params.emplace_back(q.Kind);
  if (by_key) params.emplace_back(q.Key);
  params.emplace_back(q.Limit);
  const auto read = db::query(pool, history_select(by_kind, by_key), params);
  if (!read) return read.fault();
  const auto& rows = *read;

  helpers::Response out;
  out.Status = 200;
  out.Message = rows.empty() ? "Data Not Found" : "Success";
  if (!rows.empty()) {
    base::json::Writer w;
    w.begin_array();
    for (const auto& row : rows) {
      w.begin_object();
      w.key("seq");
      w.integer(db::integer(row, 0));
      static constexpr std::string_view kTexts[] = {"at", "actor", "kind", "key", "action"};
      for (std::size_t i = 0; i < std::size(kTexts); ++i) {
        w.key(kTexts[i]);
        w.string(db::text(row, i + 1));
      }
      w.key("before");
      write_values(w, db::text(row, 6));
      w.key("after");
      write_values(w, db::text(row, 7));
      w.key("hash");
      w.string(db::text(row, 8));
      w.end_object();
    }
    w.end_array();
    out.Record = std::move(w.out);
  }
  out.Time = base::elapsed_since(start);
  return out;
}

store::Result<std::int64_t> HistoryBaseline(db::Pool& pool, Tallies* tallies) {
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  const auto change = HistoryChange::Begin(*conn, kBaselineActor, tallies);
  if (!change) return change.fault();
  return change->Baselined();
}

store::Result<std::string> HistoryHead(db::Pool& pool) {
  const auto rows = db::query(pool, kReadHead);
  if (!rows) return rows.fault();
  if (rows->empty()) return "0:" + std::string(kChainStart);
  return std::to_string(db::integer(rows->front(), 0)) + ":" + db::text(rows->front(), 1);
}

}  // namespace models
