#include "models/draw-model.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/elapsed.hpp"
#include "base/log.hpp"
#include "helpers/clock.hpp"
#include "helpers/custom.hpp"
#include "models/database_model.hpp"
#include "models/history-model.hpp"
#include "store/db.hpp"

namespace models {
namespace {

using entities::DrawNames;
using entities::DrawRecord;
using std::chrono::steady_clock;

constexpr std::size_t kListLimit = 365;
constexpr int kBulkDates = 300;
constexpr std::chrono::sys_days kBulkStart =
    std::chrono::year{2021} / std::chrono::January / std::chrono::day{1};

std::string date_text(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd{d};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// An insert refused by a unique key: the date's key is the expected case; a
// clash of record identifiers (rows written past the counter) is a failed step.
// Either way the counter's step is kept (the change has no entry), so the next
// insert takes the next number.
store::Result<store::Done> refused_unless_date_taken(HistoryChange& change, db::Conn& conn,
                                                     const DrawNames& n, std::string_view date,
                                                     std::string_view id) {
  if (auto kept = change.Commit(); !kept) return kept;
  const auto taken = CheckDB(conn, n.table, n.date_col, date);
  if (!taken) return taken.fault();
  if (!*taken) {
    return store::Fault{store::Fault::Kind::refused,
                        cat({"Duplicate entry '", id, "' for key 'PRIMARY'"})};
  }
  return store::Done{};
}

// The entry of a date just written by this change, and the change kept.
store::Result<store::Done> keep_creation(HistoryChange& change, const DrawNames& n,
                                         std::string_view date, std::string_view action) {
  const auto recorded =
      change.RecordNow(entities::TrackedDraw(n), n.date_col, date, action, std::nullopt,
                       "history: the new record cannot be read back");
  if (!recorded) return recorded;
  return change.Commit();
}

// A new date's record number: the year's two digits and the draw's counter
// of this year, stepped on `conn`.
store::Result<std::string> next_id(db::Conn& conn, const DrawNames& n,
                                   const helpers::LocalNow& now) {
  const auto counted = Get_counter(conn, cat({n.table, now.year}));
  if (!counted) return counted.fault();
  return now.year2 + std::to_string(*counted);
}

// Holds a run open for its draw from construction to destruction.
struct RunMark {
  DrawRuns& runs;
  const DrawNames& n;
  RunMark(DrawRuns& all, const DrawNames& names) : runs(all), n(names) {
    std::lock_guard lock(runs.m);
    ++runs.by_draw[&n].active;
  }
  ~RunMark() {
    std::lock_guard lock(runs.m);
    auto& state = runs.by_draw[&n];
    --state.active;
    state.last_end = steady_clock::now();
  }
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
};

bool overlaps_run(DrawRuns& runs, const DrawNames& n, steady_clock::time_point since) {
  std::lock_guard lock(runs.m);
  auto it = runs.by_draw.find(&n);
  return it != runs.by_draw.end() && (it->second.active > 0 || it->second.last_end >= since);
}

// The columns of a listed record, in the order draws_reply reads them.
std::string draw_columns(const DrawNames& n) {
  std::string sql = cat({n.id_col, ", CAST(", n.date_col, " AS CHAR), "});
  sql += cat({n.prize_cols[0], ", ", n.prize_cols[1], ", ", n.prize_cols[2], ", "});
  sql += cat({n.create_col, ", COALESCE(CAST(", n.createdate_col, " AS CHAR), ''), "});
  sql += cat({n.update_col, ", COALESCE(CAST(", n.updatedate_col, " AS CHAR), '')"});
  return sql;
}

// The list reply of rows read with draw_columns.
helpers::Response draws_reply(const DrawNames& n, const std::vector<db::Row>& rows,
                              steady_clock::time_point start) {
  std::vector<DrawRecord> records;
  records.reserve(rows.size());
  for (const auto& row : rows) {
    DrawRecord r;
    r.Id = db::integer(row, 0);
    r.Date = db::text(row, 1);
    r.Prize1 = db::text(row, 2);
    r.Prize2 = db::text(row, 3);
    r.Prize3 = db::text(row, 4);
    // A stamp is "who, when", and empty when nobody is named.
    if (const auto& who = db::text(row, 5); !who.empty())
      r.Create = cat({who, ", ", db::text(row, 6)});
    if (const auto& who = db::text(row, 7); !who.empty())
      r.Update = cat({who, ", ", db::text(row, 8)});
    records.push_back(std::move(r));
  }
  helpers::Response out;
  out.Status = 200;
  out.Message = records.empty() ? "Data Not Found" : "Success";
  out.Time = base::elapsed_since(start);
  out.Record = entities::encode(n, records);
  return out;
}

}  // namespace

store::Result<helpers::Response> FetchDraws(db::Pool& pool, const DrawNames& n) {
  const auto start = steady_clock::now();
  const auto rows =
      db::query(pool, cat({"SELECT ", draw_columns(n), " FROM ", n.table, " ORDER BY ", n.date_col,
                           " DESC LIMIT ", std::to_string(kListLimit)}));
  if (!rows) return rows.fault();
  return draws_reply(n, *rows, start);
}

store::Result<helpers::Response> FetchDrawRange(db::Pool& pool, const DrawNames& n,
                                                std::string_view from, std::string_view to) {
  const auto start = steady_clock::now();
  // One row per date (the date's unique key), so a range holds at most
  // entities::kRangeDays rows and needs no limit.
  const auto rows = db::query(pool,
                              cat({"SELECT ", draw_columns(n), " FROM ", n.table, " WHERE ",
                                   n.date_col, " BETWEEN ? AND ? ORDER BY ", n.date_col, " DESC"}),
                              {from, to});
  if (!rows) return rows.fault();
  return draws_reply(n, *rows, start);
}

store::Result<DrawSpan> FetchDrawTotal(db::Pool& pool, const DrawNames& n) {
  const auto rows = db::query(pool, cat({"SELECT COUNT(*), COALESCE(CAST(MIN(", n.date_col,
                                         ") AS CHAR), ''), COALESCE(CAST(MAX(", n.date_col,
                                         ") AS CHAR), '') FROM ", n.table}));
  if (!rows) return rows.fault();
  if (rows->empty()) return DrawSpan{};
  const auto& row = rows->front();
  return DrawSpan{
      .dates = db::integer(row, 0), .first = db::text(row, 1), .last = db::text(row, 2)};
}

// Each is one HistoryChange, which does nothing outside the database before
// it commits: refused at certification, it is run again whole (db::retried).
namespace {

store::Result<helpers::Response> save_date_once(db::Pool& pool, const DrawNames& n,
                                                std::string_view admin, std::string_view tanggal,
                                                std::string_view sdata,
                                                std::int64_t /*idrecord: not used*/,
                                                Tallies* tallies) {
  const auto start = steady_clock::now();
  const helpers::LocalNow now = helpers::Now();
  if (sdata != "New") return helpers::SaveOutcome(400, "Failed", start);

  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  auto change = HistoryChange::Begin(*conn, admin, tallies);
  if (!change) return change.fault();
  const auto held = CheckDB(*conn, n.table, n.date_col, tanggal);
  if (!held) return held.fault();
  if (*held) return helpers::SaveOutcome(200, "Duplicate Entry", start);
  const auto id = next_id(*conn, n, now);
  if (!id) return id.fault();
  const auto written =
      db::exec(*conn,
               cat({"INSERT INTO ", n.table, " (", n.id_col, ", ", n.date_col, ", ", n.create_col,
                    ", ", n.createdate_col, ") VALUES (?, ?, ?, ?)"}),
               {*id, tanggal, admin, now.datetime});
  if (!written) return written.fault();
  // The schema keeps one row per date: a registration of the same date that
  // passed the check at the same moment loses here, as if the check had seen it.
  if (written->duplicate) {
    if (auto taken = refused_unless_date_taken(*change, *conn, n, tanggal, *id); !taken) {
      return taken.fault();
    }
    return helpers::SaveOutcome(200, "Duplicate Entry", start);
  }
  if (written->affected == 0) return helpers::SaveOutcome(400, "Failed", start);
  if (auto kept = keep_creation(*change, n, tanggal, "register"); !kept) return kept.fault();
  base::log_line("Data Berhasil di save");
  return helpers::SaveOutcome(200, "Succes", start);
}

store::Result<helpers::Response> save_prize_once(db::Pool& pool, const DrawNames& n,
                                                 std::string_view admin, std::string_view field,
                                                 std::string_view prize, std::string_view sdata,
                                                 std::int64_t idrecord, Tallies* tallies) {
  const auto start = steady_clock::now();
  const helpers::LocalNow now = helpers::Now();
  if (sdata != "Edit") return helpers::SaveOutcome(400, "Failed", start);

  // The column goes into the statement's text: only a column of the draw's
  // name table ever does, and anything else is refused before any statement.
  if (std::find(n.prize_cols.begin(), n.prize_cols.end(), field) == n.prize_cols.end()) {
    return store::Fault{store::Fault::Kind::refused,
                        "prize: the type names none of the draw's prize columns"};
  }
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  auto change = HistoryChange::Begin(*conn, admin, tallies);
  if (!change) return change.fault();
  const auto& tracked = entities::TrackedDraw(n);
  const auto before = change->Read(tracked, n.id_col, idrecord);
  if (!before) return before.fault();
  const auto written = db::exec(*conn,
                                cat({"UPDATE ", n.table, " SET ", field, " = ?, ", n.update_col,
                                     " = ?, ", n.updatedate_col, " = ? WHERE ", n.id_col, " = ?"}),
                                {prize, admin, now.datetime, idrecord});
  if (!written) return written.fault();
  if (written->affected == 0) {
    base::log_line(n.log_update_failed);
    return helpers::SaveOutcome(400, "Failed", start);
  }
  const auto recorded = change->RecordNow(tracked, n.id_col, idrecord, "prize", *before,
                                          "history: the changed record cannot be read back");
  if (!recorded) return recorded.fault();
  if (auto kept = change->Commit(); !kept) return kept.fault();
  base::log_line(cat({n.log_update_success, std::to_string(idrecord)}));
  return helpers::SaveOutcome(200, "Succes", start);
}

store::Result<helpers::Response> withdraw_once(db::Pool& pool, const DrawNames& n,
                                               std::string_view admin, std::string_view date,
                                               Tallies* tallies) {
  const auto start = steady_clock::now();
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  auto change = HistoryChange::Begin(*conn, admin, tallies);
  if (!change) return change.fault();
  // Read with a lock, so the values recorded are those the delete removes.
  const auto& tracked = entities::TrackedDraw(n);
  const auto before = change->Read(tracked, n.date_col, date);
  if (!before) return before.fault();
  if (!*before) return helpers::SaveOutcome(400, "Failed", start);
  const auto written =
      db::exec(*conn, cat({"DELETE FROM ", n.table, " WHERE ", n.date_col, " = ?"}), {date});
  if (!written) return written.fault();
  if (written->affected == 0) return helpers::SaveOutcome(400, "Failed", start);
  if (auto recorded = change->RecordRemoval(tracked, "withdraw", **before); !recorded) {
    return recorded.fault();
  }
  if (auto kept = change->Commit(); !kept) return kept.fault();
  base::log_line(cat({"Data withdrawn: ", n.table, " ", date}));
  return helpers::SaveOutcome(200, "Succes", start);
}

}  // namespace

store::Result<helpers::Response> SaveDrawDate(db::Pool& pool, const DrawNames& n,
                                              std::string_view admin, std::string_view tanggal,
                                              std::string_view sdata, std::int64_t idrecord,
                                              Tallies* tallies) {
  return db::retried(
      [&] { return save_date_once(pool, n, admin, tanggal, sdata, idrecord, tallies); });
}

store::Result<helpers::Response> SaveDrawPrize(db::Pool& pool, const DrawNames& n,
                                               std::string_view admin, std::string_view field,
                                               std::string_view prize, std::string_view sdata,
                                               std::int64_t idrecord, Tallies* tallies) {
  return db::retried(
      [&] { return save_prize_once(pool, n, admin, field, prize, sdata, idrecord, tallies); });
}

store::Result<helpers::Response> WithdrawDrawDate(db::Pool& pool, const DrawNames& n,
                                                  std::string_view admin, std::string_view date,
                                                  Tallies* tallies) {
  return db::retried([&] { return withdraw_once(pool, n, admin, date, tallies); });
}

store::Result<helpers::Response> GenerateDraws(db::Pool& pool, DrawRuns& runs, const DrawNames& n,
                                               std::string_view admin,
                                               const std::function<void()>& before_writing,
                                               Tallies* tallies) {
  const auto start = steady_clock::now();
  const helpers::LocalNow now = helpers::Now();
  bool wrote_last = false;
  std::string message = "Failed";

  // Marked first, so that no list read from here on is stored until the run
  // has ended.
  const RunMark running(runs, n);
  if (before_writing) before_writing();

  // The whole walk runs on one connection with the insert prepared once;
  // each date is one change with its entry, kept as soon as it is written.
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  std::optional<db::Statement> insert;
  for (int step = 0; step < kBulkDates; ++step) {
    const std::string date = date_text(kBulkStart + std::chrono::days{step});
    auto change = HistoryChange::Begin(*conn, admin, tallies);
    if (!change) return change.fault();
    const auto held = CheckDB(*conn, n.table, n.date_col, date);
    if (!held) return held.fault();
    if (*held) {
      wrote_last = true;
      break;
    }
    if (!insert) {
      auto prepared = db::prepare(
          *conn, cat({"INSERT INTO ", n.table, " (", n.id_col, ", ", n.date_col, ", ",
                      n.prize_cols[0], ", ", n.prize_cols[1], ", ", n.prize_cols[2], ", ",
                      n.create_col, ", ", n.createdate_col, ") VALUES (?, ?, ?, ?, ?, ?, ?)"}));
      if (!prepared) return prepared.fault();
      insert.emplace(std::move(*prepared));
    }
    const std::string p1 = helpers::GenerateNumber(4);
    const std::string p2 = helpers::GenerateNumber(4);
    const std::string p3 = helpers::GenerateNumber(4);
    const auto id = next_id(*conn, n, now);
    if (!id) return id.fault();
    const auto written = db::run(*insert, {*id, date, p1, p2, p3, admin, now.datetime});
    if (!written) return written.fault();
    // Another run or a registration took this date after the check: the walk
    // ends there, as at any date the draw already has.
    if (written->duplicate) {
      if (auto taken = refused_unless_date_taken(*change, *conn, n, date, *id); !taken) {
        return taken.fault();
      }
      wrote_last = true;
      break;
    }
    wrote_last = written->affected > 0;
    if (wrote_last) {
      if (auto kept = keep_creation(*change, n, date, "generate"); !kept) return kept.fault();
      base::log_line("Data Berhasil di save");
      message = "Succes";
    }
  }
  return helpers::SaveOutcome(wrote_last ? 200 : 400, std::move(message), start);
}

bool DrawRunSince(DrawRuns& runs, const DrawNames& n, steady_clock::time_point since) {
  return overlaps_run(runs, n, since);
}

}  // namespace models
