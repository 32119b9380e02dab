// Batched writes: many executions of one statement in one round trip,
// inside a transaction left open for the caller's commit.
#include <mysql.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/db_internal.hpp"

namespace db {

namespace {

// Takes one of the places for open batches, waiting up to the pool wait: a
// batch holds its link until it commits, and commits that stall (a backup's
// commit block, a slow disk) must not take every link.
std::optional<store::Fault> take_batch_place(Pool& p) {
  std::unique_lock lock(p.mu);
  const bool free = p.place_freed.wait_for(lock, p.target.pool_wait,
                                           [&] { return p.closed || p.batches < kMaxBatches; });
  if (p.closed) return store::Fault{store::Fault::Kind::closed, "sql: database is closed"};
  if (!free) {
    return store::Fault{store::Fault::Kind::timed_out,
                        "sql: no free place for a batch within " +
                            std::to_string(p.target.pool_wait.count()) + " s"};
  }
  ++p.batches;
  return std::nullopt;
}

// The transaction has ended (or never began): the link goes back to the pool,
// where release() checks its state, and the place comes free.
void finish(Uncommitted& done) {
  done.conn.reset();
  if (!done.slot) return;
  done.slot = false;
  Pool& p = *done.pool;
  {
    std::lock_guard lock(p.mu);
    --p.batches;
  }
  p.place_freed.notify_one();
}

}  // namespace

Uncommitted::Uncommitted(Uncommitted&& o) noexcept
    : conn(std::move(o.conn)),
      affected(o.affected),
      slot(std::exchange(o.slot, false)),
      pool(o.pool) {
  o.conn.reset();
}

Uncommitted::~Uncommitted() {
  if (conn && !conn->broken && mysql_rollback(conn->handle) != 0) {
    conn->broken = true;
    conn->error = mysql_errno(conn->handle);
  }
  finish(*this);
}

store::Result<Uncommitted> exec_many(Pool& pool, std::string_view sql,
                                     const std::vector<std::vector<Param>>& rows) {
  Uncommitted out;
  if (rows.empty()) return out;
  if (auto fault = take_batch_place(pool)) return *fault;
  out.slot = true;
  out.pool = &pool;
  auto borrowed = acquire(pool);
  if (!borrowed) return borrowed.fault();
  out.conn.emplace(std::move(*borrowed));
  Conn& c = *out.conn;
  // A failure closes the link (it is broken), which ends its transaction in
  // the server; `out` then gives back its place.
  auto sent = [&]() -> std::optional<store::Fault> {
    // Prepared first: that proves the link alive (or replaces it) before the
    // transaction begins on it.
    auto prepared = prepare_kept(c, sql);
    if (!prepared) return prepared.fault();
    Statement& st = *prepared;
    const std::size_t ncol = rows.front().size();
    if (auto fault = check_param_count(st, ncol)) return fault;
    // Column-wise arrays: a pointer and a length per row for text, the values
    // themselves for integers.
    std::vector<std::vector<char*>> texts(ncol);
    std::vector<std::vector<unsigned long>> lengths(ncol);
    std::vector<std::vector<std::int64_t>> ints(ncol);
    std::vector<MYSQL_BIND> binds(ncol);
    for (std::size_t col = 0; col < ncol; ++col) {
      const bool is_text = std::holds_alternative<std::string_view>(rows.front()[col]);
      for (const auto& row : rows) {
        if (row.size() != ncol || std::holds_alternative<std::string_view>(row[col]) != is_text) {
          return fail_conn(c, "sql: rows of a batch differ in shape");
        }
        if (is_text) {
          const auto v = std::get<std::string_view>(row[col]);
          texts[col].push_back(text_buffer(v));
          lengths[col].push_back(v.size());
        } else {
          ints[col].push_back(std::get<std::int64_t>(row[col]));
        }
      }
      MYSQL_BIND& b = binds[col];
      if (is_text) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts[col].data();
        b.length = lengths[col].data();
      } else {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = ints[col].data();
      }
    }
    unsigned int size = static_cast<unsigned int>(rows.size());
    // The kept statement serves single executions again afterwards.
    struct Single {
      MYSQL_STMT* stmt;
      ~Single() {
        unsigned int one = 0;
        mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &one);
      }
    } single{st.stmt};
    if (mysql_stmt_attr_set(st.stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0) return fail_stmt(st);
    if (mysql_stmt_bind_param(st.stmt, binds.data()) != 0) return fail_stmt(st);
    // The executions share one transaction, so a failing one takes those
    // before it along. Autocommit stays on: the link's settings never change,
    // and the commit or rollback leaves it as the pool hands it out.
    if (mysql_real_query(c.handle, "START TRANSACTION", 17) != 0) return fail_link(c);
    if (mysql_stmt_execute(st.stmt) != 0) return fail_stmt(st);
    out.affected = mysql_stmt_affected_rows(st.stmt);
    return std::nullopt;
  }();
  if (sent) return *sent;
  return out;
}

store::Result<store::Done> commit(Uncommitted& done) {
  if (!done.conn) return store::Done{};
  // A failed commit breaks the link; closing it rolls back whatever is left.
  if (mysql_commit(done.conn->handle) != 0) {
    store::Fault fault = fail_link(*done.conn);
    finish(done);
    return fault;
  }
  finish(done);
  return store::Done{};
}

}  // namespace db
