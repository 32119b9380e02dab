// Transactions of several statements on one borrowed link.
#include <mysql.h>

#include <string_view>
#include <utility>

#include "store/db_internal.hpp"

namespace db {

namespace {

// The isolation level holds for the next transaction of the link only, so the
// link goes back to the pool with its own setting.
constexpr std::string_view kLatestLevel = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
constexpr std::string_view kSnapshotLevel = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
constexpr std::string_view kBegin = "START TRANSACTION";
constexpr std::string_view kBeginSnapshot = "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";

}  // namespace

store::Result<Transaction> Transaction::Begin(Conn& conn, Reads reads) {
  // Kept and prepared first: that proves the link alive (or replaces it)
  // before anything of the transaction has run on it.
  auto level = exec(conn, reads == Reads::Latest ? kLatestLevel : kSnapshotLevel);
  if (!level) return level.fault();
  const std::string_view begin = reads == Reads::Latest ? kBegin : kBeginSnapshot;
  if (mysql_real_query(conn.handle, begin.data(), begin.size()) != 0) return fail_link(conn);
  Transaction t(conn);
  t.open_ = true;
  return t;
}

Transaction::Transaction(Transaction&& o) noexcept
    : conn_(o.conn_), open_(std::exchange(o.open_, false)) {}

Transaction::~Transaction() {
  if (!open_ || conn_->broken) return;
  if (mysql_rollback(conn_->handle) != 0) {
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
  // A failed commit breaks the link; closing it rolls back whatever is left.
  if (mysql_commit(conn_->handle) != 0) return fail_link(*conn_);
  return store::Done{};
}

}  // namespace db
