#include "models/database_model.hpp"

#include <string>

#include "base/log.hpp"

namespace models {
namespace {

// One statement: a new counter is inserted with 1; an existing one grows by
// one, or restarts at 1 when it holds 0 or less. LAST_INSERT_ID(expr) hands
// the stored value back as the statement's insert id.
constexpr std::string_view kCounterStep =
    "INSERT INTO tbl_counter (nmcounter, counter) VALUES (?, 1) "
    "ON DUPLICATE KEY UPDATE counter = LAST_INSERT_ID(IF(counter > 0, counter + 1, 1))";

bool plain_identifier(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

store::Result<std::int64_t> Get_counter(db::Conn& conn, std::string_view name) {
  using store::Fault;
  const auto written = db::exec(conn, kCounterStep, {name});
  if (!written) return written.fault();
  const db::Written& w = *written;
  if (w.duplicate) return Fault{Fault::Kind::refused, "counter step refused as a duplicate"};
  if (w.affected == 1) {
    // A row was inserted: the counter's first use.
    base::log_line("COUNTER - No rows were returned!");
    base::log_line("Insert id 1");
    base::log_line("NEW");
    return 1;
  }
  auto value = static_cast<std::int64_t>(w.insert_id);
  if (w.affected != 2 || value < 1) {
    return Fault{Fault::Kind::refused, "counter step for " + std::string(name) + " reported " +
                                           std::to_string(w.affected) + " changed rows"};
  }
  if (value == 1) {
    // The stored value was 0 or less: the counter starts again.
    base::log_line("COUNTER - RESTART");
    base::log_line("NEW");
    return 1;
  }
  base::log_line(std::to_string(value - 1));
  base::log_line("COUNTER - UPDATE");
  return value;
}

store::Result<bool> CheckDB(db::Conn& conn, std::string_view table, std::string_view field,
                            std::string_view value) {
  if (!plain_identifier(table) || !plain_identifier(field)) {
    return store::Fault{store::Fault::Kind::refused,
                        "check: a table or column name that is no identifier"};
  }
  std::string f(field);
  std::string sql = "SELECT " + f + " FROM " + std::string(table) + " WHERE " + f + " = ? LIMIT 1";
  // Kept on the link like any statement: the callers name a few tables.
  const auto rows = db::query(conn, sql, {value});
  if (!rows) return rows.fault();
  if (rows->empty()) {
    base::log_line("CHECK DB - No rows were returned!");
    return false;
  }
  return true;
}

}  // namespace models
