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

// The head row: the last entry's number and hash, none while it is missing.
using Head = std::optional<std::pair<std::int64_t, std::string>>;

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

// The chain as the walk has seen it so far, entry by entry.
struct Chain {
  // Each record's latest entry, by kind and key.
  std::map<std::pair<std::string, std::string>, Latest> latest;
  // The last entry's number and stored hash.
  std::int64_t last = 0;
  std::string previous{kChainStart};
  // A fault was found: past it, each stored hash is taken as it is.
  bool broken = false;
  // The stored hash of the entry the caller expects, once walked.
  std::optional<std::string> expected_found;
  std::int64_t entries = 0;
};

store::Result<Head> read_head(db::Conn& conn) {
  const auto rows = db::query(conn, kHead);
  if (!rows) return rows.fault();
  if (rows->empty()) return Head{};
  return Head{{db::integer(rows->front(), 0), db::text(rows->front(), 1)}};
}

HistoryEntry entry_of(const db::Row& row) {
  return HistoryEntry{.seq = db::integer(row, 0),
                      .at = db::text(row, 1),
                      .actor = db::text(row, 2),
                      .kind = db::text(row, 3),
                      .key = db::text(row, 4),
                      .action = db::text(row, 5),
                      .before = db::text(row, 6),
                      .after = db::text(row, 7)};
}

// One entry, `stored` its stored hash: in sequence, its hash matching its
// contents and the one before, of a kind the history follows.
void take_entry(HistoryEntry e, const std::string& stored, std::optional<std::int64_t> expect_seq,
                Chain& chain, std::vector<std::string>& faults) {
  if (!chain.broken && e.seq != chain.last + 1) {
    faults.push_back("entry " + std::to_string(chain.last + 1) + ": missing (after entry " +
                     std::to_string(chain.last) + " comes entry " + std::to_string(e.seq) + ")");
    chain.broken = true;
  }
  if (!chain.broken) {
    const std::string computed = ChainHash(chain.previous, CanonicalEntry(e));
    if (computed != stored) {
      faults.push_back("entry " + std::to_string(e.seq) + ": the hash " + stored +
                       " does not match its contents (computed " + computed + ")");
      chain.broken = true;
    }
  }
  if (entities::TrackedNamed(e.kind) == nullptr) {
    faults.push_back("entry " + std::to_string(e.seq) + ": unknown kind " +
                     CanonicalString(e.kind));
  } else {
    chain.latest[{e.kind, e.key}] = Latest{.seq = e.seq, .after = std::move(e.after)};
  }
  if (expect_seq && e.seq == *expect_seq) chain.expected_found = stored;
  chain.previous = stored;
  chain.last = e.seq;
  ++chain.entries;
}

// The chain, page by page. Past the first broken entry, the walk goes on from
// each stored hash, so that the rows are still compared with the history as
// it stands.
store::Result<Chain> walk_chain(db::Conn& conn, std::optional<std::int64_t> expect_seq,
                                std::vector<std::string>& faults) {
  Chain chain;
  if (expect_seq && *expect_seq == 0) chain.expected_found = std::string(kChainStart);
  for (;;) {
    const auto rows = db::query(conn, kEntries, {chain.last});
    if (!rows) return rows.fault();
    if (rows->empty()) return chain;
    for (const auto& row : *rows)
      take_entry(entry_of(row), db::text(row, 8), expect_seq, chain, faults);
  }
}

// The head row against the last entry, and the entry expected against the
// chain.
void check_head(const Head& head, const Chain& chain, const std::string& last,
                std::optional<std::int64_t> expect_seq, std::string_view expect_hash,
                std::vector<std::string>& faults) {
  if (!head) {
    if (chain.last > 0) faults.push_back("head: the head row is missing");
  } else if (head->first != chain.last || head->second != chain.previous) {
    faults.push_back("head: the head row says " + at(head->first, head->second) +
                     ", the last entry is " + last);
  }
  if (!expect_seq) return;
  const std::string want = at(*expect_seq, expect_hash);
  if (!chain.expected_found) {
    faults.push_back("head: expected " + want + ", but the history ends at " + last);
  } else if (*chain.expected_found != expect_hash) {
    faults.push_back("head: expected " + want + ", but entry " + std::to_string(*expect_seq) +
                     " has hash " + *chain.expected_found);
  }
}

// Each row of `t` against the latest entry of its record, which is marked seen.
store::Result<store::Done> compare_rows(db::Conn& conn, const entities::Tracked& t, Chain& chain,
                                        std::vector<std::string>& faults) {
  const auto rows = db::query(conn, SelectValues(t) + " ORDER BY " + std::string(t.key_column()));
  if (!rows) return rows.fault();
  for (const auto& row : *rows) {
    const std::string key = ValidText(row.front().value_or(""));
    const auto it = chain.latest.find({std::string(t.kind), key});
    if (it == chain.latest.end()) {
      faults.push_back(std::string(t.kind) + " " + CanonicalString(key) +
                       ": a row without history");
      continue;
    }
    it->second.seen = true;
    compare(t, key, row, it->second, faults);
  }
  return store::Done{};
}

// The records whose history says they exist and that have no row.
void find_missing_rows(const Chain& chain, std::vector<std::string>& faults) {
  for (const auto& [record, entry] : chain.latest) {
    if (entry.seen || entry.after == "null") continue;
    faults.push_back(record.first + " " + CanonicalString(record.second) + ": no row, but entry " +
                     std::to_string(entry.seq) + " says it exists");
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

  const auto head = read_head(conn);
  if (!head) return head.fault();
  auto chain = walk_chain(conn, expect_seq, out.faults);
  if (!chain) return chain.fault();
  out.entries = chain->entries;
  out.head = at(chain->last, chain->previous);
  check_head(*head, *chain, out.head, expect_seq, expect_hash, out.faults);
  for (const entities::Tracked* t : entities::kTracked) {
    const auto compared = compare_rows(conn, *t, *chain, out.faults);
    if (!compared) return compared.fault();
  }
  find_missing_rows(*chain, out.faults);
  return out;
}

}  // namespace models
