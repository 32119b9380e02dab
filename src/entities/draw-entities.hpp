// The draw record shared by the day and night draws, the request records of
// their save routes, and the table of names in which the two draws differ.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entities/access-rules.hpp"
#include "entities/record-keys.hpp"
#include "web/body.hpp"

namespace entities {

// One draw record, as read from the database or rebuilt from the cached list.
// Both draws write it with their own JSON keys (DrawNames::keys).
struct DrawRecord {
  std::int64_t Id = 0;
  std::string Date;
  std::string Prize1;
  std::string Prize2;
  std::string Prize3;
  std::string Create;
  std::string Update;
};

// A draw's key table: its seven JSON keys in field order.
constexpr Keys<DrawRecord, 7> draw_keys(const std::array<std::string_view, 7>& json) {
  return {{{.json = json[0], .integer = &DrawRecord::Id},
           {.json = json[1], .text = &DrawRecord::Date},
           {.json = json[2], .text = &DrawRecord::Prize1},
           {.json = json[3], .text = &DrawRecord::Prize2},
           {.json = json[4], .text = &DrawRecord::Prize3},
           {.json = json[5], .text = &DrawRecord::Create},
           {.json = json[6], .text = &DrawRecord::Update}}};
}

// Everything that tells the day draw from the night draw. Statement text takes
// table and column names from here only.
struct DrawNames {
  std::string_view table;  // also the stem of the yearly counter's name
  std::string_view id_col;
  std::string_view date_col;
  std::array<std::string_view, 3> prize_cols;
  std::string_view create_col;
  std::string_view createdate_col;
  std::string_view update_col;
  std::string_view updatedate_col;
  // The key table of a draw record: id, date, prize1..3, create, update.
  Keys<DrawRecord, 7> keys;
  std::string_view backend_key;     // the list reply cached by this server
  std::string_view generation_key;  // renewed with every deletion of it
  std::string_view public_key;      // the public result service's list
  std::string_view log_cache;
  std::string_view log_mysql;
  std::string_view log_update_failed;
  std::string_view log_update_success;  // followed by the record id
  std::string_view log_delete_backend;  // followed by the count
  std::string_view log_delete_public;   // followed by the count
  // The rule key a caller's group must list for the draw's routes.
  Rights rule_key;
};

// A draw date as the system writes it, "YYYY-MM-DD", naming a day of the
// calendar (years 0001 to 9999). Anything else would reach the database, which
// refuses it only after a counter number has been taken.
bool IsDrawDate(std::string_view text);
// The day a draw date names; nullopt for any text IsDrawDate refuses.
std::optional<std::chrono::sys_days> DrawDay(std::string_view text);

// The draw a request names, exactly "day" or "night"; nullptr for any other
// text. Statements get their names from the table found here, never from the
// request.
const DrawNames* DrawNamed(std::string_view draw);

// The most dates a range read covers, both ends counted: a leap year's worth.
inline constexpr int kRangeDays = 366;

// The field `draw` of a body naming a draw: exactly "day" or "night".
inline web::Field draw_field(std::string& draw) {
  return {.key = "draw",
          .name = "Draw",
          .text = &draw,
          .required = true,
          .valid = [](std::string_view d) { return DrawNamed(d) != nullptr; }};
}

// Body of a range read: the draw and the first and last date, both kept.
struct DrawRange {
  std::string Draw;
  std::string From;
  std::string To;
};

// `To` is judged against `From` only when `From` is a date itself: then
// from..to may not run backwards nor hold more than kRangeDays dates.
inline std::array<web::Field, 3> fields(DrawRange& r) {
  return {{
      draw_field(r.Draw),
      {.key = "from", .name = "From", .text = &r.From, .required = true, .valid = IsDrawDate},
      {.key = "to",
       .name = "To",
       .text = &r.To,
       .required = true,
       .valid =
           [&r](std::string_view to) {
             const auto last = DrawDay(to);
             const auto first = DrawDay(r.From);
             if (!last || !first) return last.has_value();
             return *first <= *last && (*last - *first).count() < kRangeDays;
           }},
  }};
}

// Body of a total read: the draw.
struct DrawTotal {
  std::string Draw;
};

inline std::array<web::Field, 1> fields(DrawTotal& r) { return {{draw_field(r.Draw)}}; }

// Body of a withdrawal: the draw and the registered date it removes.
struct DrawWithdraw {
  std::string Draw;
  std::string Date;
};

inline std::array<web::Field, 2> fields(DrawWithdraw& r) {
  return {{
      draw_field(r.Draw),
      {.key = "date", .name = "Date", .text = &r.Date, .required = true, .valid = IsDrawDate},
  }};
}

// Body of a date registration.
struct DrawSave {
  std::string Sdata;
  std::string Page;
  std::int64_t Idrecord = 0;
  std::string Tanggal;
};

inline std::array<web::Field, 4> fields(DrawSave& r) {
  return {{
      {.key = "sdata", .name = "Sdata", .text = &r.Sdata, .required = true},
      {.key = "page", .name = "Page", .text = &r.Page, .required = true},
      {.key = "idrecord", .name = "Idrecord", .integer = &r.Idrecord},
      {.key = "tanggal",
       .name = "Tanggal",
       .text = &r.Tanggal,
       .required = true,
       .valid = IsDrawDate},
  }};
}

// Body of a prize entry.
struct DrawPrizeSave {
  std::string Sdata;
  std::string Page;
  std::int64_t Idrecord = 0;
  std::string Tipe;
  std::string Prize;
};

inline std::array<web::Field, 5> fields(DrawPrizeSave& r) {
  return {{
      {.key = "sdata", .name = "Sdata", .text = &r.Sdata, .required = true},
      {.key = "page", .name = "Page", .text = &r.Page, .required = true},
      {.key = "idrecord", .name = "Idrecord", .integer = &r.Idrecord},
      {.key = "tipe", .name = "Tipe", .text = &r.Tipe, .required = true},
      {.key = "prize", .name = "Prize", .text = &r.Prize, .required = true},
  }};
}

// A list as JSON with the draw's keys; null when empty.
inline std::string encode(const DrawNames& n, const std::vector<DrawRecord>& records) {
  // One list reply is ~200 bytes a record.
  return encode_list(records, n.keys, 160);
}

// The cached list text read back field by field (see keyed::read_reply);
// text that is not one JSON object gives an empty message and no record.
struct CachedDraws {
  std::string message;
  std::vector<DrawRecord> records;
};
CachedDraws read_draws_cache(const DrawNames& n, std::string_view text);

// The prize column that `tipe` names ("prize1", "prize2", "prize3", case
// counts); empty for any other text.
inline std::string_view PrizeColumn(const DrawNames& n, std::string_view tipe) {
  if (tipe == "prize1") return n.prize_cols[0];
  if (tipe == "prize2") return n.prize_cols[1];
  if (tipe == "prize3") return n.prize_cols[2];
  return {};
}

}  // namespace entities
