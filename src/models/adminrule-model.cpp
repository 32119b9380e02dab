/*
 * Reads and writes the rows of tbl_admingroup, giving each write that changed a row a history
 * entry in the same transaction. A save takes one link, opens a HistoryChange on it and hands both
 * to CreateGroup or SetGroupRules, which run the SQL and pass its result through recorded(). Those
 * two do not commit, so their caller must call Commit on the change afterwards. Failures travel up
 * as faults, while a duplicate id or an unchanged row is a value that the save turns into a status
 * and message.
 */
#include "models/adminrule-model.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "base/elapsed.hpp"
#include "base/log.hpp"
#include "entities/adminrule-entities.hpp"
#include "models/database_model.hpp"
#include "models/history-model.hpp"
#include "store/db.hpp"

namespace models {
namespace {

constexpr std::string_view kListSql =
    "SELECT idadmin, ruleadmingroup FROM tbl_admingroup ORDER BY idadmin ASC";
constexpr std::string_view kInsertSql = "INSERT INTO tbl_admingroup (idadmin) VALUES (?)";
constexpr std::string_view kInsertWithRuleSql =
    "INSERT INTO tbl_admingroup (idadmin, ruleadmingroup) VALUES (?, ?)";
constexpr std::string_view kUpdateSql =
    "UPDATE tbl_admingroup SET ruleadmingroup = ? WHERE idadmin = ?";

// The entry of the group as this change wrote it.
store::Result<store::Done> record(HistoryChange& change, std::string_view idadmin,
                                  std::string_view action,
                                  const std::optional<HistoryValues>& before) {
  const auto& tracked = entities::kTrackedRule;
  return change.RecordNow(tracked, tracked.key_column(), idadmin, action, before,
                          "history: the changed group cannot be read back");
}

// The write, with the entry recorded when it changed a row.
store::Result<db::Written> recorded(store::Result<db::Written> w, HistoryChange& change,
                                    std::string_view idadmin, std::string_view action,
                                    const std::optional<HistoryValues>& before) {
  // `w` must be known to hold a value before its fields are read, hence the order of the tests. A
  // failure, a duplicate and a write of zero rows go back as they came, so the history gets no
  // entry for a change that did not happen.
  if (!w || w->duplicate || w->affected == 0) return w;
  // A failed entry replaces the successful write with its fault. The caller then returns before
  // Commit, so the row is not kept without its history.
  if (auto entry = record(change, idadmin, action, before); !entry) return entry.fault();
  return w;
}

}  // namespace

store::Result<helpers::Response> Fetch_adminruleHome(db::Pool& pool) {
  const auto start = std::chrono::steady_clock::now();
  // Stays "Error" when the table is empty, though the status is 200 in both cases.
  std::string message = "Error";
  const auto listed = db::query(pool, kListSql);
  if (!listed) return listed.fault();
  std::vector<entities::Model_adminruleall> groups;
  for (const auto& row : *listed) {
    groups.push_back({.Idadmin = db::text(row, 0), .Ruleadmingroup = db::text(row, 1)});
    message = "Success";
  }
  return helpers::Response{.Status = 200,
                           .Message = std::move(message),
                           .Record = entities::encode(groups),
                           .Time = base::elapsed_since(start)};
}

store::Result<db::Written> CreateGroup(db::Conn& conn, HistoryChange& change,
                                       std::string_view idadmin,
                                       std::optional<std::string_view> rule) {
  // Without a rule the INSERT leaves the column out, so the database fills in its default. An
  // empty rule text is still a value: it takes the first branch and is stored as empty text.
  auto w = rule ? db::exec(conn, kInsertWithRuleSql, {idadmin, *rule})
                : db::exec(conn, kInsertSql, {idadmin});
  return recorded(std::move(w), change, idadmin, "create", std::nullopt);
}

store::Result<db::Written> SetGroupRules(db::Conn& conn, HistoryChange& change,
                                         std::string_view idadmin, std::string_view rule) {
  // The old values must be read before the UPDATE overwrites them, and on the same link, so that
  // they belong to the same transaction.
  const auto before = change.ReadKey(entities::kTrackedRule, idadmin);
  if (!before) return before.fault();
  auto w = db::exec(conn, kUpdateSql, {rule, idadmin});
  return recorded(std::move(w), change, idadmin, "edit", *before);
}

store::Result<helpers::Response> Save_adminrule(db::Pool& pool, std::string_view admin,
                                                std::string_view idadmin, std::string_view rule,
                                                std::string_view sdata, bool new_keeps_rule,
                                                Tallies* tallies) {
  const auto start = std::chrono::steady_clock::now();

  // The change and its history entry, in one transaction; the history names
  // `admin`, which the table itself does not keep.
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  auto change = HistoryChange::Begin(*conn, admin, tallies);
  if (!change) return change.fault();

  // The match is exact: "new" or an empty text goes on to the update below.
  if (sdata == "New") {
    const auto held = CheckDB(*conn, "tbl_admingroup", "idadmin", idadmin);
    if (!held) return held.fault();
    if (*held) return helpers::SaveOutcome(200, "Duplicate Entry", start);
    // The group starts with its id alone, its rules coming with the first
    // update, unless it keeps the text it was sent.
    const auto w =
        CreateGroup(*conn, *change, idadmin, new_keeps_rule ? std::optional(rule) : std::nullopt);
    if (!w) return w.fault();
    // Another link may insert the same id between the look-up and this INSERT. The database then
    // reports the duplicate, and the answer is the same as the look-up's.
    if (w->duplicate) return helpers::SaveOutcome(200, "Duplicate Entry", start);
    if (w->affected > 0) {
      if (auto kept = change->Commit(); !kept) return kept.fault();
      base::log_line("Data Berhasil di save");
      return helpers::SaveOutcome(200, "Succes", start);
    }
    // Returns without Commit, as the duplicate answers do.
    return helpers::SaveOutcome(400, "Failed", start);
  }

  const auto w = SetGroupRules(*conn, *change, idadmin, rule);
  if (!w) return w.fault();
  // Zero rows means either that no group has the id or that it already holds this very text, so
  // sending the same rules twice answers "Succes" and then "Failed".
  if (w->affected > 0) {
    if (auto kept = change->Commit(); !kept) return kept.fault();
    base::log_line("Update tbl_adminrule Success");
    return helpers::SaveOutcome(200, "Succes", start);
  }
  base::log_line("Update tbl_adminrule failed");
  return helpers::SaveOutcome(400, "Failed", start);
}

}  // namespace models
