// The verification of the history: the chain recomputed entry by entry, the
// head, a published head, and every tracked row against its latest entry.
#include <map>
#include <string>
#include <utility>

#include "models/history-model.hpp"

namespace models {
namespace {

constexpr std::string_view kHead = "SELECT seq, hash FROM tbl_history_head WHERE id = 1";
constexpr std::string_view kEntries =
    "SELECT seq, CAST(changed_at AS CHAR), actor, kind, record_key, action, before_values,"
    " after_values, hash FROM tbl_history WHERE seq > ? ORDER BY seq LIMIT 2000";

struct Latest {
  std::int64_t seq = 0;
  std::string after;
  bool seen = false;  // its row was found
};

std::string shown(const std::optional<std::string>& v) {
  return v ? CanonicalString(*v) : std::string("null");
}

std::string at(std::int64_t seq, std::string_view hash) {
  return std::to_string(seq) + ":" + std::string(hash);
}

// Compares one row with the after-values of its latest entry, field by field.
void compare(const entities::Tracked& t, const std::string& key, const db::Row& row,
             const Latest& latest, std::vector<std::string>& faults) {
  const std::string name = std::string(t.kind) + " " + CanonicalString(key);
  const auto after = ParseValues(latest.after);
  if (!after) {
    faults.push_back(name + ": the after-values of entry " + std::to_string(latest.seq) +
                     " cannot be read");
    return;
  }
  if (after->none) {
    faults.push_back(name + ": the row exists, but entry " + std::to_string(latest.seq) +
                     " says it does not");
    return;
  }
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    const auto want = t.columns[i].json;
    const std::optional<std::string> now =
        row[i] ? std::optional<std::string>(ValidText(*row[i])) : std::nullopt;
    const auto* stored = [&]() -> const std::optional<std::string>* {
      for (const auto& [k, v] : after->fields) {
        if (k == want) return &v;
      }
      return nullptr;
    }();
    if (stored == nullptr) {
      faults.push_back(name + ": " + std::string(want) + " is " + shown(now) + ", entry " +
                       std::to_string(latest.seq) + " has no such field");
    } else if (*stored != now) {
      faults.push_back(name + ": " + std::string(want) + " is " + shown(now) + ", entry " +
                       std::to_string(latest.seq) + " says " + shown(*stored));
    }
  }
}

}  // namespace

store::Result<HistoryAudit> VerifyHistory(db::Pool& pool, std::optional<std::int64_t> expect_seq,
                                          std::string_view expect_hash) {
  HistoryAudit out;
  auto borrowed = db::acquire(pool);
  if (!borrowed) return borrowed.fault();
  db::Conn& conn = *borrowed;
  // Every read below sees the same moment, while saves go on.
  const auto snapshot = db::Transaction::Begin(conn, db::Reads::Snapshot);
  if (!snapshot) return snapshot.fault();

  std::optional<std::pair<std::int64_t, std::string>> head;
  {
    const auto rows = db::query(conn, kHead);
    if (!rows) return rows.fault();
    if (!rows->empty()) head.emplace(db::integer(rows->front(), 0), db::text(rows->front(), 1));
  }

  // The chain, page by page. Past the first broken entry, the walk goes on
  // from each stored hash, so that the rows are still compared with the
  // history as it stands.
  std::map<std::pair<std::string, std::string>, Latest> latest;
  std::string previous(kChainStart);
  std::int64_t last = 0;
  bool broken = false;
  std::optional<std::string> expected_found;
  if (expect_seq && *expect_seq == 0) expected_found = std::string(kChainStart);
  for (;;) {
    const auto rows = db::query(conn, kEntries, {last});
    if (!rows) return rows.fault();
    if (rows->empty()) break;
    for (const auto& row : *rows) {
      HistoryEntry e{.seq = db::integer(row, 0),
                     .at = db::text(row, 1),
                     .actor = db::text(row, 2),
                     .kind = db::text(row, 3),
                     .key = db::text(row, 4),
                     .action = db::text(row, 5),
                     .before = db::text(row, 6),
                     .after = db::text(row, 7)};
      const std::string& stored = db::text(row, 8);
      if (!broken && e.seq != last + 1) {
        out.faults.push_back("entry " + std::to_string(last + 1) + ": missing (after entry " +
                             std::to_string(last) + " comes entry " + std::to_string(e.seq) + ")");
        broken = true;
      }
      if (!broken) {
        const std::string computed = ChainHash(previous, CanonicalEntry(e));
        if (computed != stored) {
          out.faults.push_back("entry " + std::to_string(e.seq) + ": the hash " + stored +
                               " does not match its contents (computed " + computed + ")");
          broken = true;
        }
      }
      if (entities::TrackedNamed(e.kind) == nullptr) {
        out.faults.push_back("entry " + std::to_string(e.seq) + ": unknown kind " +
                             CanonicalString(e.kind));
      } else {
        latest[{e.kind, e.key}] = Latest{.seq = e.seq, .after = std::move(e.after)};
      }
      if (expect_seq && e.seq == *expect_seq) expected_found = stored;
      previous = stored;
      last = e.seq;
      ++out.entries;
    }
  }
  out.head = at(last, previous);

  if (!head) {
    if (last > 0) out.faults.push_back("head: the head row is missing");
  } else if (head->first != last || head->second != previous) {
    out.faults.push_back("head: the head row says " + at(head->first, head->second) +
                         ", the last entry is " + out.head);
  }
  if (expect_seq) {
    const std::string want = at(*expect_seq, expect_hash);
    if (!expected_found) {
      out.faults.push_back("head: expected " + want + ", but the history ends at " + out.head);
    } else if (*expected_found != expect_hash) {
      out.faults.push_back("head: expected " + want + ", but entry " + std::to_string(*expect_seq) +
                           " has hash " + *expected_found);
    }
  }

  // Each row against the latest entry of its record, then the records whose
  // history says they exist and that have no row.
  for (const entities::Tracked* t : entities::kTracked) {
    const auto rows =
        db::query(conn, SelectValues(*t) + " ORDER BY " + std::string(t->key_column()));
    if (!rows) return rows.fault();
    for (const auto& row : *rows) {
      const std::string key = ValidText(row.front().value_or(""));
      const auto it = latest.find({std::string(t->kind), key});
      if (it == latest.end()) {
        out.faults.push_back(std::string(t->kind) + " " + CanonicalString(key) +
                             ": a row without history");
        continue;
      }
      it->second.seen = true;
      compare(*t, key, row, it->second, out.faults);
    }
  }
  for (const auto& [record, entry] : latest) {
    if (entry.seen || entry.after == "null") continue;
    out.faults.push_back(record.first + " " + CanonicalString(record.second) +
                         ": no row, but entry " + std::to_string(entry.seq) + " says it exists");
  }
  return out;
}

}  // namespace models
