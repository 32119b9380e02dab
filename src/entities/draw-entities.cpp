/*
 * Turns text into draw values: a date into a calendar day, a draw's name into its table of names,
 * a cached reply into records. IsDrawDate rests on DrawDay, so both accept the same texts.
 */
#include "entities/draw-entities.hpp"

#include <chrono>

#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"

namespace entities {

std::optional<std::chrono::sys_days> DrawDay(std::string_view text) {
  // The length is tested first, so the indexes here and in `number` stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&](std::size_t from, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
    }
    // Cast to int because a lambda's returns must deduce one type, and -1 marks a non-digit.
    return static_cast<int>(v);
  };
  const int y = number(0, 4), m = number(5, 2), d = number(8, 2);
  if (y < 1 || m < 0 || d < 0) return std::nullopt;  // a part that is not digits, or year 0
  const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                        std::chrono::day{unsigned(d)}};
  // Month 0, day 0 and days past the month's end (the 30th of February) fail here.
  if (!day.ok()) return std::nullopt;
  return std::chrono::sys_days{day};
}

bool IsDrawDate(std::string_view text) { return DrawDay(text).has_value(); }

const DrawNames* DrawNamed(std::string_view draw) {
  static constexpr struct {
    std::string_view name;
    const DrawNames* names;
  } kDraws[] = {{"day", &kDay}, {"night", &kNight}};
  for (const auto& d : kDraws) {
    // Gives the table's own address: TrackedDraw tells night from day by address, so a copy would
    // count as day.
    if (d.name == draw) return d.names;
  }
  return nullptr;
}

CachedDraws read_draws_cache(const DrawNames& n, std::string_view text) {
  CachedDraws out;
  const keyed::ListInto lists[] = {list_into("record", out.records, n.keys)};
  if (!keyed::read_reply(text, &out.message, lists)) return {};
  return out;
}

}  // namespace entities
