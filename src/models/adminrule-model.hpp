// Administrator rule groups in tbl_admingroup: the list and the save.
#pragma once

#include <string_view>

#include "helpers/response.hpp"
#include "models/tallies.hpp"
#include "store/db.hpp"

namespace models {

// All groups in ascending order of id; "Success" when there is one, else
// "Error"; `time` is the read's own duration; or the database's failure.
store::Result<helpers::Response> Fetch_adminruleHome(db::Pool& pool);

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
