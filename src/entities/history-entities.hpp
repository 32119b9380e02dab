// The history of changes: the kinds of record it follows (each kind's table,
// and the columns an entry's values hold, under their keys in the entry's
// JSON) and the request record of its read route.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "entities/draw-entities.hpp"
#include "entities/vexoday-entities.hpp"
#include "entities/vexonight-entities.hpp"
#include "web/body.hpp"

namespace entities {

// One value of an entry: its key in the entry's JSON and its column.
struct TrackedColumn {
  std::string_view json;
  std::string_view column;
};

// A kind of record the history follows. The first column is the record's key
// (the draw date, the user name, the group name), unique in the table.
struct Tracked {
  std::string_view kind;  // "day", "night", "admin" or "rule"
  std::string_view table;
  std::span<const TrackedColumn> columns;
  std::string_view key_column() const { return columns.front().column; }
};

// A draw's values: every column, under the same keys for both draws.
constexpr std::array<TrackedColumn, 9> draw_values(const DrawNames& n) {
  return {{{"date", n.date_col},
           {"id", n.id_col},
           {"prize1", n.prize_cols[0]},
           {"prize2", n.prize_cols[1]},
           {"prize3", n.prize_cols[2]},
           {"create", n.create_col},
           {"createdate", n.createdate_col},
           {"update", n.update_col},
           {"updatedate", n.updatedate_col}}};
}
inline constexpr auto kDayColumns = draw_values(kDay);
inline constexpr auto kNightColumns = draw_values(kNight);

// An account's values leave out the password digest, which the history never
// holds (an entry says only that the password was set or changed), and the
// columns a sign-in writes (lastlogin, ipaddress, timezone, updateadmin,
// updatedateadmin): a sign-in is no change of the account, and the entry's
// own actor and time say who edited it last.
inline constexpr std::array<TrackedColumn, 7> kAdminColumns = {
    {{"username", "username"},
     {"name", "name"},
     {"group", "idadmin"},
     {"status", "statuslogin"},
     {"joindate", "joindate"},
     {"createadmin", "createadmin"},
     {"createdateadmin", "createdateadmin"}}};
inline constexpr std::array<TrackedColumn, 2> kRuleColumns = {
    {{"group", "idadmin"}, {"rule", "ruleadmingroup"}}};

inline constexpr Tracked kTrackedDay{"day", kDay.table, kDayColumns};
inline constexpr Tracked kTrackedNight{"night", kNight.table, kNightColumns};
inline constexpr Tracked kTrackedAdmin{"admin", "tbl_admin", kAdminColumns};
inline constexpr Tracked kTrackedRule{"rule", "tbl_admingroup", kRuleColumns};
// Every kind, in the order a baseline and a verification walk them.
inline constexpr std::array<const Tracked*, 4> kTracked = {&kTrackedDay, &kTrackedNight,
                                                           &kTrackedAdmin, &kTrackedRule};

// The kind of a draw's records.
inline const Tracked& TrackedDraw(const DrawNames& n) {
  return &n == &kNight ? kTrackedNight : kTrackedDay;
}

// The kind named `kind`; nullptr for any other text.
inline const Tracked* TrackedNamed(std::string_view kind) {
  for (const Tracked* t : kTracked) {
    if (t->kind == kind) return t;
  }
  return nullptr;
}

// Entries one read gives at most, and when the body names no limit.
inline constexpr std::int64_t kHistoryMostPerRead = 500;
inline constexpr std::int64_t kHistoryDefaultLimit = 100;

// Body of a history read: one kind or all (empty), one record's key or all
// (empty), entries before a sequence number (0: from the newest), how many.
struct HistoryQuery {
  std::string Kind;
  std::string Key;
  std::int64_t Before = 0;
  std::int64_t Limit = kHistoryDefaultLimit;
};

inline std::array<web::Field, 4> fields(HistoryQuery& r) {
  return {{
      {.key = "kind",
       .name = "Kind",
       .text = &r.Kind,
       .valid = [](std::string_view k) { return TrackedNamed(k) != nullptr; }},
      {.key = "key", .name = "Key", .text = &r.Key},
      {.key = "before",
       .name = "Before",
       .integer = &r.Before,
       .valid_integer = [](std::int64_t v) { return v >= 0; }},
      {.key = "limit",
       .name = "Limit",
       .integer = &r.Limit,
       .valid_integer = [](std::int64_t v) { return v >= 1 && v <= kHistoryMostPerRead; }},
  }};
}

}  // namespace entities
