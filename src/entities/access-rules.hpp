// The rule text of an administrator group: which parts of the console (and
// so which routes) its members may use. One key per line out of `day`,
// `night`, `admins`, `rules`, `generate`, `history` and `withdraw`, or `*`
// for all of them; letter
// case and the white space around a line do not count; empty lines and lines
// starting with `#` are notes. A text that lists nothing, or that holds a
// line which is not a key, allows nothing: access is never granted by
// mistake.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace entities {

// A set of rule keys.
struct Rights {
  std::uint8_t bits = 0;

  constexpr bool covers(Rights need) const { return (bits & need.bits) == need.bits; }
  constexpr Rights operator|(Rights other) const {
    return {static_cast<std::uint8_t>(bits | other.bits)};
  }
  constexpr bool operator==(const Rights&) const = default;
};

inline constexpr Rights kNoRights{0};
inline constexpr Rights kDayKey{1};        // the day draw: list, registration, prize entry
inline constexpr Rights kNightKey{2};      // the night draw likewise
inline constexpr Rights kAdminsKey{4};     // administrator accounts
inline constexpr Rights kRulesKey{8};      // rule groups
inline constexpr Rights kGenerateKey{16};  // bulk generation, with the draw's key
inline constexpr Rights kHistoryKey{32};   // the history of changes
inline constexpr Rights kWithdrawKey{64};  // removing a registered date, with the draw's key
inline constexpr Rights kEveryRight{127};  // `*`

// Each key as a line names it.
inline constexpr std::array<std::pair<std::string_view, Rights>, 7> kRuleKeys{{
    {"day", kDayKey},
    {"night", kNightKey},
    {"admins", kAdminsKey},
    {"rules", kRulesKey},
    {"generate", kGenerateKey},
    {"history", kHistoryKey},
    {"withdraw", kWithdrawKey},
}};

// What a rule text lists; nothing when a line is neither a key, `*` nor a
// note.
std::optional<Rights> ParseRules(std::string_view text);
// What a rule text allows: what it lists, or nothing when it cannot be read.
Rights ReadRules(std::string_view text);

// The keys of `rights` in the order of kRuleKeys, joined by ", "; "nothing"
// when it holds none.
std::string RightsText(Rights rights);

// A user name or group id as the database compares it for the names this
// system writes (letter case of A-Z and trailing spaces do not count), so
// that what the database takes for one account is one account here too.
std::string ComparableName(std::string_view name);

}  // namespace entities
