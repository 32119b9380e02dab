// Administrator rule groups in tbl_admingroup: the list and the save.
#pragma once

#include <optional>
#include <string_view>

#include "helpers/response.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"

namespace models {

class HistoryChange;

// All groups in ascending order of id; "Success" when there is one, else
// "Error"; `time` is the read's own duration; or the database's failure.
store::Result<helpers::Response> Fetch_adminruleHome(db::Pool& pool);

// Group changes as both the save route and vexo4d-admin make them, on `conn`,
// the link of the open `change`: the write as the database answered it (a
// duplicate id is a value), its entry recorded when a row changed, or the
// failure; the change is not committed.
//
// A new group `idadmin` with the rule text `rule`, or with its id alone.
store::Result<db::Written> CreateGroup(db::Conn& conn, HistoryChange& change,
                                       std::string_view idadmin,
                                       std::optional<std::string_view> rule);
// The rule text of the group `idadmin`; a text as stored changes no row.
store::Result<db::Written> SetGroupRules(db::Conn& conn, HistoryChange& change,
                                         std::string_view idadmin, std::string_view rule);

// Creates the group `idadmin` when `sdata` is exactly "New" (200 "Succes",
// 200 "Duplicate Entry" or 400 "Failed"), alone or, when `new_keeps_rule`,
// with the rule text `rule`; else sets its rule text
// (200 "Succes" or 400 "Failed" by changed rows). The acting administrator
// `admin` is recorded only in the history: the table keeps no creator. Or
// the failure of the database or of the change's history (nothing kept).
store::Result<helpers::Response> Save_adminrule(db::Pool& pool, std::string_view admin,
                                                std::string_view idadmin, std::string_view rule,
                                                std::string_view sdata, bool new_keeps_rule,
                                                Tallies* tallies = nullptr);

}  // namespace models
