// The database work of both draws, and the record of bulk runs in progress
// that keeps their lists out of the cache, written once and driven by a name
// table (entities::kDay or entities::kNight). Each operation's outcome is its
// reply or the failure of the database or of a change's history (a change
// that failed keeps nothing; a bulk run keeps the dates written before).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entities/draw-entities.hpp"
#include "helpers/response.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"

namespace models {

// The latest 365 records, newest date first: status 200, "Success" or
// "Data Not Found", the encoded list (null when empty), the time of the read;
// or the database's failure.
store::Result<helpers::Response> FetchDraws(db::Pool& pool, const entities::DrawNames& n);

// The records dated `from` to `to` (both kept; draw dates, from not after to),
// newest date first, in the list's reply: status 200, "Success" or "Data Not
// Found", the encoded records (null when none), the time of the read. Always
// read from the database; nothing is cached. Or the database's failure.
store::Result<helpers::Response> FetchDrawRange(db::Pool& pool, const entities::DrawNames& n,
                                                std::string_view from, std::string_view to);

// How many dates the draw holds, with its first and last (empty when none),
// read in one statement; or the database's failure. The list stops at 365
// dates, so this is what tells a reader how much lies beyond it.
struct DrawSpan {
  std::int64_t dates = 0;
  std::string first;
  std::string last;
};
store::Result<DrawSpan> FetchDrawTotal(db::Pool& pool, const entities::DrawNames& n);

// Registers `tanggal` when `sdata` is exactly "New": "Succes", "Failed" or
// "Duplicate Entry" (also when a concurrent registration won the race).
store::Result<helpers::Response> SaveDrawDate(db::Pool& pool, const entities::DrawNames& n,
                                              std::string_view admin, std::string_view tanggal,
                                              std::string_view sdata, std::int64_t idrecord,
                                              Tallies* tallies = nullptr);

// Sets prize column `field` (from entities::PrizeColumn) of record
// `idrecord` when `sdata` is exactly "Edit". A `field` that is not one of
// the draw's prize columns (the empty one of an unknown type) is refused
// before any statement is sent.
store::Result<helpers::Response> SaveDrawPrize(db::Pool& pool, const entities::DrawNames& n,
                                               std::string_view admin, std::string_view field,
                                               std::string_view prize, std::string_view sdata,
                                               std::int64_t idrecord, Tallies* tallies = nullptr);

// Removes the record dated `date`, with its entry (action "withdraw", the
// values before, none after) in the same transaction: "Succes", or "Failed"
// when the draw has no such date (nothing written).
store::Result<helpers::Response> WithdrawDrawDate(db::Pool& pool, const entities::DrawNames& n,
                                                  std::string_view admin, std::string_view date,
                                                  Tallies* tallies = nullptr);

// Bulk runs in progress per draw, and when the latest one ended. A list read
// from the database while a run was writing is answered but not stored: a
// run that dies midway (the process killed) would leave it cached with no
// deletion to follow. main holds the one in use.
struct DrawRuns {
  struct State {
    int active = 0;
    std::chrono::steady_clock::time_point last_end{};
  };
  std::mutex m;
  std::unordered_map<const entities::DrawNames*, State> by_draw;
};
// Fills the draw from 2021-01-01 on, up to 300 dates, stopping at the first
// date the draw already has. Calls `before_writing` (when given) once the run
// is marked in progress and before the first insert: the caller drops the
// draw's cached lists there, and again after the run.
store::Result<helpers::Response> GenerateDraws(db::Pool& pool, DrawRuns& runs,
                                               const entities::DrawNames& n, std::string_view admin,
                                               const std::function<void()>& before_writing = {},
                                               Tallies* tallies = nullptr);

// True when a bulk run of the draw was in progress at any time since `since`:
// a list read from the database meanwhile must not be stored.
bool DrawRunSince(DrawRuns& runs, const entities::DrawNames& n,
                  std::chrono::steady_clock::time_point since);

}  // namespace models
