// The named counters and the existence check that the writers use before an
// insert. Table and column names passed here are fixed names of the code.
#pragma once

#include <cstdint>
#include <string_view>

#include "store/db.hpp"

namespace models {

// Next value of the counter `name` (1 on its first use, and again 1 after a
// stored value of 0 or less), taken in one atomic statement so concurrent
// callers, in this process or another, never get the same value. Or the
// database's failure.
store::Result<std::int64_t> Get_counter(db::Conn& conn, std::string_view name);

// Whether a row of `table` holds `value` in `field`; or the database's
// failure (a broken link is no answer to whether the value is there). A
// table or column name that is not a plain identifier is refused before any
// statement.
store::Result<bool> CheckDB(db::Conn& conn, std::string_view table, std::string_view field,
                            std::string_view value);

}  // namespace models
