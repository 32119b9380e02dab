// Statements: the kept ones of each link, binding values, running writes and
// reading rows as text, the one-shot forms, and the column readers.
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "store/db_internal.hpp"

namespace db {

store::Fault fail_stmt(Statement& st) {
  std::string text = mysql_stmt_error(st.stmt);
  return fail_conn(*st.conn, std::move(text), mysql_stmt_errno(st.stmt));
}

std::optional<store::Fault> check_param_count(Statement& st, std::size_t given) {
  const unsigned long want = mysql_stmt_param_count(st.stmt);
  if (want == given) return std::nullopt;
  return fail_conn(*st.conn, "sql: expected " + std::to_string(want) + " arguments, got " +
                                 std::to_string(given));
}

// A text value's bytes as the client wants them (never null).
char* text_buffer(std::string_view s) {
  static char empty[1] = {0};
  return s.data() != nullptr ? const_cast<char*>(s.data()) : empty;
}

namespace {

// Binds the values; the binds point into `params` and `ints`, which outlive
// the execution.
std::optional<store::Fault> bind(Statement& st, const std::vector<Param>& params) {
  if (auto fault = check_param_count(st, params.size())) return fault;
  if (params.empty()) return std::nullopt;
  std::vector<MYSQL_BIND> binds(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    if (const auto* s = std::get_if<std::string_view>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = text_buffer(*s);
      b.buffer_length = s->size();
    } else {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<std::int64_t*>(&std::get<std::int64_t>(params[i]));
      b.is_unsigned = false;
    }
  }
  // The client copies the bind descriptions; the buffers are read at execute.
  if (mysql_stmt_bind_param(st.stmt, binds.data())) return fail_stmt(st);
  return std::nullopt;
}

}  // namespace

Statement::Statement(Statement&& o) noexcept
    : conn(std::exchange(o.conn, nullptr)),
      stmt(std::exchange(o.stmt, nullptr)),
      kept(std::exchange(o.kept, false)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt != nullptr && !kept) mysql_stmt_close(stmt);
    conn = std::exchange(o.conn, nullptr);
    stmt = std::exchange(o.stmt, nullptr);
    kept = std::exchange(o.kept, false);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt == nullptr) return;
  // A kept statement goes back clean, even when its reader stopped early.
  if (kept) {
    mysql_stmt_free_result(stmt);
  } else {
    mysql_stmt_close(stmt);
  }
}

// A link whose transaction a failure ended runs nothing more: after a
// deadlock or a refusal at certification (1213, rolled back whole) or by a
// node not ready (1047), what followed would run outside the transaction (a
// writer's as a transaction of its own, which its commit refuses; with
// autocommit on, each statement committed by itself). Other refusals (a
// missing table, a bad value) end only their own statement, and the link
// serves on. The fault keeps the failure's number, so that a caller may run
// the whole transaction again (db::retried).
std::optional<store::Fault> refused_after_failure(const Conn& conn) {
  if (!conn.broken || (conn.error != ER_LOCK_DEADLOCK && conn.error != ER_UNKNOWN_COM_ERROR)) {
    return std::nullopt;
  }
  return store::Fault{store::Fault::Kind::refused,
                      "sql: the transaction ended at an earlier statement (error " +
                          std::to_string(conn.error) + ")",
                      conn.error};
}

store::Result<Statement> prepare(Conn& conn, std::string_view sql) {
  if (auto fault = refused_after_failure(conn)) return *fault;
  for (int attempt = 0;; ++attempt) {
    Statement st;
    st.conn = &conn;
    st.stmt = mysql_stmt_init(conn.handle);
    if (st.stmt == nullptr) return fail_conn(conn, mysql_error(conn.handle));
    if (mysql_stmt_prepare(st.stmt, sql.data(), sql.size()) == 0) {
      conn.reused = false;
      return st;
    }
    unsigned err = mysql_stmt_errno(st.stmt);
    // A link that died while idle (server restart, network cut) is replaced
    // once, before anything ran on it.
    if (attempt == 0 && conn.reused && link_lost(err)) {
      mysql_stmt_close(st.stmt);
      st.stmt = nullptr;
      std::string error;
      unsigned code = 0;
      if (reopen(conn, error, code)) continue;
      conn.reused = false;
      return fail_conn(conn, std::move(error), code);
    }
    return fail_stmt(st);
  }
}

// The link's kept statement for this text, prepared on first use.
store::Result<Statement> prepare_kept(Conn& conn, std::string_view sql) {
  if (auto fault = refused_after_failure(conn)) return *fault;
  if (conn.cache != nullptr) {
    auto it = conn.cache->kept.find(std::string(sql));
    if (it != conn.cache->kept.end()) {
      conn.reused = false;
      Statement st;
      st.conn = &conn;
      st.stmt = it->second;
      st.kept = true;
      return st;
    }
  }
  auto st = prepare(conn, sql);
  if (!st) return st;
  if (conn.cache == nullptr) conn.cache = new StmtCache;
  if (conn.cache->kept.size() < kMaxKept) {
    conn.cache->kept.emplace(std::string(sql), st->stmt);
    st->kept = true;
  }
  return st;
}

store::Result<Written> run(Statement& st, const std::vector<Param>& params) {
  if (auto fault = refused_after_failure(*st.conn)) return *fault;
  if (auto fault = bind(st, params)) return *fault;
  if (mysql_stmt_execute(st.stmt) != 0) {
    if (mysql_stmt_errno(st.stmt) == ER_DUP_ENTRY) return Written{.duplicate = true};
    return fail_stmt(st);
  }
  Written w;
  w.affected = mysql_stmt_affected_rows(st.stmt);
  w.insert_id = mysql_stmt_insert_id(st.stmt);
  // A statement that returned rows anyway: drop them so the link stays usable.
  if (mysql_stmt_field_count(st.stmt) > 0) {
    if (mysql_stmt_store_result(st.stmt) != 0) return fail_stmt(st);
    mysql_stmt_free_result(st.stmt);
  }
  return w;
}

store::Result<std::vector<Row>> fetch(Statement& st, const std::vector<Param>& params) {
  if (auto fault = refused_after_failure(*st.conn)) return *fault;
  if (auto fault = bind(st, params)) return *fault;
  my_bool update_max = 1;
  mysql_stmt_attr_set(st.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_execute(st.stmt) != 0) return fail_stmt(st);
  unsigned ncol = mysql_stmt_field_count(st.stmt);
  std::vector<Row> rows;
  if (ncol == 0) return rows;
  if (mysql_stmt_store_result(st.stmt) != 0) return fail_stmt(st);

  MYSQL_RES* meta = mysql_stmt_result_metadata(st.stmt);
  if (meta == nullptr) {
    mysql_stmt_free_result(st.stmt);
    return fail_stmt(st);
  }
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Every column is read as text: the client converts numbers and dates.
  std::vector<MYSQL_BIND> binds(ncol);
  std::vector<std::string> bufs(ncol);
  std::vector<unsigned long> lengths(ncol);
  std::vector<my_bool> nulls(ncol), errors(ncol);
  for (unsigned i = 0; i < ncol; ++i) {
    // Numbers and dates report max_length in their binary form; 64 bytes
    // hold any of their texts, and a longer value is read column by column.
    bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
    MYSQL_BIND& b = binds[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = bufs[i].size();
    b.length = &lengths[i];
    b.is_null = &nulls[i];
    b.error = &errors[i];
  }
  mysql_free_result(meta);
  if (mysql_stmt_bind_result(st.stmt, binds.data()) != 0) {
    mysql_stmt_free_result(st.stmt);
    return fail_stmt(st);
  }
  for (;;) {
    int rc = mysql_stmt_fetch(st.stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      mysql_stmt_free_result(st.stmt);
      return fail_stmt(st);
    }
    Row row(ncol);
    for (unsigned i = 0; i < ncol; ++i) {
      if (nulls[i]) continue;
      if (lengths[i] <= bufs[i].size()) {
        row[i].emplace(bufs[i].data(), lengths[i]);
        continue;
      }
      // Truncated: read the whole value into a buffer of its size.
      std::string whole(lengths[i], '\0');
      MYSQL_BIND one{};
      unsigned long len = 0;
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = whole.data();
      one.buffer_length = whole.size();
      one.length = &len;
      if (mysql_stmt_fetch_column(st.stmt, &one, i, 0) != 0) {
        mysql_stmt_free_result(st.stmt);
        return fail_stmt(st);
      }
      whole.resize(std::min<unsigned long>(len, whole.size()));
      row[i].emplace(std::move(whole));
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(st.stmt);
  return rows;
}

// One statement outside a transaction: refused at certification or by a node
// that is not ready, it did nothing, and it runs again on a fresh link (the
// refused one is closed, and the next link may go to the next node).
store::Result<std::vector<Row>> query(Pool& pool, std::string_view sql,
                                      const std::vector<Param>& params) {
  return retried([&]() -> store::Result<std::vector<Row>> {
    auto c = acquire(pool);
    if (!c) return c.fault();
    return query(*c, sql, params);
  });
}

store::Result<Written> exec(Pool& pool, std::string_view sql, const std::vector<Param>& params) {
  return retried([&]() -> store::Result<Written> {
    auto c = acquire(pool);
    if (!c) return c.fault();
    return exec(*c, sql, params);
  });
}

store::Result<std::vector<Row>> query(Conn& conn, std::string_view sql,
                                      const std::vector<Param>& params) {
  auto st = prepare_kept(conn, sql);
  if (!st) return st.fault();
  return fetch(*st, params);
}

store::Result<Written> exec(Conn& conn, std::string_view sql, const std::vector<Param>& params) {
  auto st = prepare_kept(conn, sql);
  if (!st) return st.fault();
  return run(*st, params);
}

const std::string& text(const Row& row, std::size_t col) {
  if (col >= row.size()) {
    base::abort_request("sql: column index " + std::to_string(col) + " out of range");
  }
  if (!row[col]) {
    base::abort_request("sql: Scan error on column index " + std::to_string(col) +
                        ": converting NULL to string is unsupported");
  }
  return *row[col];
}

std::int64_t integer(const Row& row, std::size_t col) {
  if (col >= row.size()) {
    base::abort_request("sql: column index " + std::to_string(col) + " out of range");
  }
  if (!row[col]) {
    base::abort_request("sql: Scan error on column index " + std::to_string(col) +
                        ": converting NULL to int64 is unsupported");
  }
  const std::string& s = *row[col];
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    base::abort_request("sql: Scan error on column index " + std::to_string(col) +
                        ": converting driver.Value type []uint8 (\"" + s +
                        "\") to a int64: invalid syntax");
  }
  return v;
}

}  // namespace db
