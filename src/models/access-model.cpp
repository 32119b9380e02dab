/*
 * Reads the accounts, the groups and a one-row version counter, and runs the saves that must be
 * checked against them. SaveChecked takes a database-wide named lock, reads the rows afresh, lets
 * the caller's check judge them and runs the save only when no fault comes back. The counter is
 * moved on the link of the change itself, so the new number commits or rolls back with that
 * change.
 */
#include "models/access-model.hpp"

#include <string>
#include <utility>

#include "store/db.hpp"

namespace models {
namespace {

constexpr std::string_view kAccountsSql =
    "SELECT username, password, idadmin, statuslogin FROM tbl_admin";
constexpr std::string_view kGroupsSql =
    "SELECT idadmin, ruleadmingroup FROM tbl_admingroup ORDER BY idadmin";

constexpr std::string_view kAccountGroupSql =
    "SELECT username, idadmin FROM tbl_admin WHERE username = ? LIMIT 1";

constexpr std::string_view kVersionSql = "SELECT version FROM tbl_access_version WHERE id = 1";
// One statement serves the first change and the later ones: with no row it inserts version 1, and
// with the row at 7 it writes 8.
constexpr std::string_view kMoveVersionSql =
    "INSERT INTO tbl_access_version (id, version) VALUES (1, 1)"
    " ON DUPLICATE KEY UPDATE version = version + 1";

constexpr std::string_view kLockName = "vexo4d_access_changes";
// Seconds a checked save waits for the one before it.
constexpr std::int64_t kLockWait = 10;

// The named lock, held on a link of its own while it lives.
class ChangeLock {
 public:
  static store::Result<ChangeLock> Take(db::Pool& pool) {
    auto conn = db::acquire(pool);
    if (!conn) return conn.fault();
    // The link goes into the lock object before the lock is asked for, because a named lock
    // belongs to the database session that took it: the release must travel over the same link.
    ChangeLock lock(std::move(*conn));
    auto st = db::prepare(lock.conn_, "SELECT GET_LOCK(?, ?)");
    if (!st) return st.fault();
    const auto rows = db::fetch(*st, {kLockName, kLockWait});
    if (!rows) return rows.fault();
    // GET_LOCK answers 1 when the lock is taken, 0 when the wait ran out and NULL on an error.
    // Only 1 counts; on the other paths held_ is still false, so the destructor releases nothing.
    if (rows->empty() || !rows->front()[0] || *rows->front()[0] != "1") {
      return store::Fault{store::Fault::Kind::refused,
                          "another change of accounts or groups is still running"};
    }
    lock.held_ = true;
    return store::Result<ChangeLock>(std::move(lock));
  }
  ~ChangeLock() {
    if (!held_) return;
    // When the release fails, closing the link releases the lock.
    if (!db::query(conn_, "SELECT RELEASE_LOCK(?)", {kLockName})) conn_.broken = true;
  }
  // The moved-from lock gives up held_, so just one of the two objects releases.
  ChangeLock(ChangeLock&& o) noexcept
      : conn_(std::move(o.conn_)), held_(std::exchange(o.held_, false)) {}
  ChangeLock& operator=(ChangeLock&&) = delete;
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  explicit ChangeLock(db::Conn conn) : conn_(std::move(conn)) {}
  db::Conn conn_;
  bool held_ = false;
};

}  // namespace

store::Result<entities::AccessRows> Fetch_accessRows(db::Pool& pool) {
  const auto accounts = db::query(pool, kAccountsSql);
  if (!accounts) return accounts.fault();
  const auto groups = db::query(pool, kGroupsSql);
  if (!groups) return groups.fault();
  entities::AccessRows out;
  for (const auto& row : *accounts) {
    out.accounts.push_back({.Username = db::text(row, 0),
                            .Digest = db::text(row, 1),
                            .Group = db::text(row, 2),
                            .Status = db::text(row, 3)});
  }
  for (const auto& row : *groups) {
    out.groups.push_back({.Group = db::text(row, 0), .Rules = db::text(row, 1)});
  }
  return out;
}

store::Result<std::optional<AccountGroup>> Fetch_accountGroup(db::Pool& pool,
                                                              std::string_view username) {
  const auto rows = db::query(pool, kAccountGroupSql, {username});
  if (!rows) return rows.fault();
  if (rows->empty()) return std::optional<AccountGroup>();
  return std::optional<AccountGroup>(
      AccountGroup{.username = db::text(rows->front(), 0), .group = db::text(rows->front(), 1)});
}

store::Result<CheckedSave> SaveChecked(
    db::Pool& pool,
    const std::function<std::vector<entities::SaveFault>(const entities::AccessRows&)>& check,
    const std::function<store::Result<helpers::Response>()>& save) {
  // Taken before the rows are read and kept until the return, so `save` has returned before the
  // next checked save reads. Reading first would let two saves judge the same old rows.
  const auto lock = ChangeLock::Take(pool);
  if (!lock) return lock.fault();
  const auto rows = Fetch_accessRows(pool);
  if (!rows) return rows.fault();
  CheckedSave out;
  out.refused = check(*rows);
  if (!out.refused.empty()) return out;
  auto saved = save();
  if (!saved) return saved.fault();
  out.saved = std::move(*saved);
  return out;
}

store::Result<std::int64_t> Fetch_accessVersion(db::Pool& pool) {
  const auto rows = db::query(pool, kVersionSql);
  if (!rows) return rows.fault();
  // With no row yet the version is 0, below the 1 that the first move writes.
  return rows->empty() ? std::int64_t{0} : db::integer(rows->front(), 0);
}

store::Result<store::Done> MoveAccessVersion(db::Conn& conn) {
  const auto moved = db::exec(conn, kMoveVersionSql);
  if (!moved) return moved.fault();
  return store::Done{};
}

}  // namespace models
