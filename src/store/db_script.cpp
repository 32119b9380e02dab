// A script of several statements, sent as one text and run in order.
#include <mysql.h>

#include <string_view>

#include "store/db_internal.hpp"

namespace db {

store::Result<store::Done> run_script(Conn& conn, std::string_view sql) {
  // Several statements per text only for this script: the link goes back to
  // the pool as every other one is.
  if (mysql_set_server_option(conn.handle, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
    return fail_link(conn);
  }
  if (mysql_real_query(conn.handle, sql.data(), sql.size()) != 0) return fail_link(conn);
  // Every statement's outcome is read, so that a later one's failure is seen
  // and nothing is left pending on the link.
  for (;;) {
    if (MYSQL_RES* rows = mysql_store_result(conn.handle)) mysql_free_result(rows);
    if (mysql_errno(conn.handle) != 0) return fail_link(conn);
    const int next = mysql_next_result(conn.handle);
    if (next > 0) return fail_link(conn);
    if (next < 0) break;
  }
  if (mysql_set_server_option(conn.handle, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) {
    return fail_link(conn);
  }
  return store::Done{};
}

}  // namespace db
