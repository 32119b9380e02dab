// Transactions of several statements on one borrowed link.
#include <mysql.h>
#include <mysqld_error.h>

#include <string_view>
#include <utility>

#include "store/db_internal.hpp"

namespace db {

namespace {

// A writing transaction runs with autocommit off, and marks its start with a
// savepoint. A transaction can end under its client without an error ever
// reaching it: a Galera node rolls back a local transaction that conflicts
// with a replicated one (a "brute force" abort), and a statement running at
// that moment may still answer with its own outcome. With autocommit on, the
// statements after it would each be committed by themselves (a draw's row
// without its history entry); with it off they make a new transaction of
// their own, which the commit finds without the savepoint and rolls back.
// Every link reads at READ COMMITTED (set as it opens), so the writer's
// start is one kept statement and the savepoint, as a START TRANSACTION was.
constexpr std::string_view kWriterStart = "SET autocommit = 0";
constexpr std::string_view kMark = "SAVEPOINT transaction_start";
constexpr std::string_view kMarkKept = "RELEASE SAVEPOINT transaction_start";
// The snapshot's level holds for the next transaction of the link only, so
// the link goes back to the pool with its own setting. It writes nothing, so
// autocommit stays on.
constexpr std::string_view kSnapshotLevel = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
constexpr std::string_view kBeginSnapshot = "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";

bool query_ok(MYSQL* h, std::string_view sql) {
  return mysql_real_query(h, sql.data(), sql.size()) == 0;
}

}  // namespace

store::Result<Transaction> Transaction::Begin(Conn& conn, Reads reads) {
  const bool writer = reads == Reads::Latest;
  // Kept and prepared first: that proves the link alive (or replaces it)
  // before anything of the transaction has run on it.
  auto first = exec(conn, writer ? kWriterStart : kSnapshotLevel);
  if (!first) return first.fault();
  Transaction t(conn);
  t.writer_ = writer;
  if (!query_ok(conn.handle, writer ? kMark : kBeginSnapshot)) return fail_link(conn);
  t.open_ = true;
  return t;
}

Transaction::Transaction(Transaction&& o) noexcept
    : conn_(o.conn_), writer_(o.writer_), open_(std::exchange(o.open_, false)) {}

Transaction::~Transaction() {
  if (!open_ || conn_->broken) return;
  if (mysql_rollback(conn_->handle) != 0 || (writer_ && mysql_autocommit(conn_->handle, 1) != 0)) {
    conn_->broken = true;
    conn_->error = mysql_errno(conn_->handle);
  }
}

store::Result<store::Done> Transaction::commit() {
  if (!open_) return store::Done{};
  open_ = false;
  // After a failure that ended the transaction a commit would keep what ran
  // after it outside (see refused_after_failure).
  if (auto fault = refused_after_failure(*conn_)) return *fault;
  if (writer_ && !query_ok(conn_->handle, kMarkKept)) {
    // The savepoint is gone: the transaction ended under the client, and what
    // ran since is a transaction of its own. Closing the link rolls that back;
    // nothing of the change is kept, so it may be run again whole.
    if (mysql_errno(conn_->handle) != ER_SP_DOES_NOT_EXIST) return fail_link(*conn_);
    return fail_conn(*conn_, "sql: the transaction was rolled back under the client",
                     ER_LOCK_DEADLOCK);
  }
  // A failed commit breaks the link; closing it rolls back whatever is left.
  if (mysql_commit(conn_->handle) != 0) return fail_link(*conn_);
  // Committed: a link that cannot turn autocommit back on is closed, and the
  // change is still done.
  if (writer_ && mysql_autocommit(conn_->handle, 1) != 0) {
    conn_->broken = true;
    conn_->error = mysql_errno(conn_->handle);
  }
  return store::Done{};
}

}  // namespace db
