/*
 * Turns the rule text of a group into a set of Rights bits and back, and brings names into the
 * form in which they are compared. ParseRules tells an unreadable text from one that lists
 * nothing, while ReadRules folds both into kNoRights.
 */
#include "entities/access-rules.hpp"

#include "base/text.hpp"

namespace entities {
namespace {

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Rights> ParseRules(std::string_view text) {
  Rights rights;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // The last line may lack its '\n': the whole rest was taken as the line, and the empty view
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line == "*") {
      rights = rights | kEveryRight;
      continue;
    }
    bool known = false;
    for (const auto& [key, right] : kRuleKeys) {
      if (base::iequals(line, key)) {
        rights = rights | right;
        known = true;
      }
    }
    // One bad line voids the keys already gathered: "day\nnigth" gives nullopt, not the day key.
    if (!known) return std::nullopt;
  }
  return rights;
}

Rights ReadRules(std::string_view text) { return ParseRules(text).value_or(kNoRights); }

std::string RightsText(Rights rights) {
  std::string out;
  for (const auto& [key, right] : kRuleKeys) {
    if (!rights.covers(right)) continue;
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out.empty() ? "nothing" : out;
}

// Leading spaces and bytes outside A-Z stay: "Bob " becomes "bob", but " Bob" becomes " bob".
std::string ComparableName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace entities
