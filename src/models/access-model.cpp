#include "models/access-model.hpp"

#include <string>
#include <utility>

#include "models/must.hpp"
#include "store/db.hpp"

namespace models {
namespace {

constexpr std::string_view kAccountsSql =
    "SELECT username, password, idadmin, statuslogin FROM tbl_admin";
constexpr std::string_view kGroupsSql =
    "SELECT idadmin, ruleadmingroup FROM tbl_admingroup ORDER BY idadmin";

constexpr std::string_view kLockName = "vexo4d_access_changes";
// Seconds a checked save waits for the one before it.
constexpr std::int64_t kLockWait = 10;

// The named lock, held on a link of its own while it lives.
class ChangeLock {
 public:
  explicit ChangeLock(db::Pool& pool) : conn_(Must(db::acquire(pool))) {
    db::Statement st = Must(db::prepare(conn_, "SELECT GET_LOCK(?, ?)"));
    const auto rows = Must(db::fetch(st, {kLockName, kLockWait}));
    if (rows.empty() || !rows.front()[0] || *rows.front()[0] != "1") {
      helpers::EndWith(
          {store::Fault::Kind::refused, "another change of accounts or groups is still running"});
    }
  }
  ~ChangeLock() {
    // When the release fails, closing the link releases the lock.
    if (!db::query(conn_, "SELECT RELEASE_LOCK(?)", {kLockName})) conn_.broken = true;
  }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  db::Conn conn_;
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

std::optional<helpers::Response> SaveKeepingAnAdministrator(
    db::Pool& pool, const std::function<void(entities::AccessRows&)>& change,
    const std::function<helpers::Response()>& save) {
  const ChangeLock lock(pool);
  entities::AccessRows rows = Must(Fetch_accessRows(pool));
  const std::size_t before = entities::ActiveAdministrators(rows);
  change(rows);
  if (before > 0 && entities::ActiveAdministrators(rows) == 0) return std::nullopt;
  return save();
}

}  // namespace models
