// The history's entry format and its hash chain, shared by the writer, the
// read route and the verification. README ("The history") states the same
// format for auditors; the two must not drift apart.
//
// An entry's canonical bytes are, in UTF-8 and without white space:
//   {"seq":N,"at":"...","actor":"...","kind":"...","key":"...","action":"...",
//    "before":B,"after":A}
// N in plain decimal, "at" the UTC time "YYYY-MM-DD HH:MM:SS.ffffff", B and A
// the values texts exactly as stored (a flat object, or null). A string is
// written as Python's json.dumps(s, ensure_ascii=False) writes it: '"' and
// '\' escaped, \b \f \n \r \t, any other byte under 0x20 as \u00xx, all else
// as it is. An entry's hash is the lower-case hex SHA-256 of the previous
// entry's hash (its 64 hex characters) followed by the canonical bytes; the
// first entry follows kChainStart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entities/history-entities.hpp"

namespace models {

inline constexpr std::string_view kChainStart =
    "0000000000000000000000000000000000000000000000000000000000000000";

// One record's values in its kind's column order; NULL is none.
using HistoryValues = std::vector<std::optional<std::string>>;

struct HistoryEntry {
  std::int64_t seq = 0;
  std::string at;
  std::string actor;
  std::string kind;
  std::string key;
  std::string action;
  std::string before;  // a values text or "null"
  std::string after;   // a values text or "null"
};

// `s` as a canonical JSON string.
std::string CanonicalString(std::string_view s);

// Text as the history keeps it: valid UTF-8, each byte that breaks it as
// U+FFFD (the database's utf8mb4 columns would refuse it).
std::string ValidText(std::string_view s);

// The values text of a record of kind `t`: its columns' keys in order, each
// with its text or null; `password`, when not empty, adds "password" last.
std::string ValuesText(const entities::Tracked& t, const HistoryValues& values,
                       std::string_view password = {});

std::string CanonicalEntry(const HistoryEntry& e);

// The hash of an entry whose canonical bytes are `canonical` after `previous`.
std::string ChainHash(std::string_view previous, std::string_view canonical);

// A stored values text read back: none for null, else each key with its text
// (or none for null) in the stored order. nullopt when the text is neither
// null nor one flat JSON object of strings and nulls.
struct StoredValues {
  bool none = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> fields;
};
std::optional<StoredValues> ParseValues(std::string_view text);

// The current UTC time as an entry's "at".
std::string HistoryTime();

}  // namespace models
