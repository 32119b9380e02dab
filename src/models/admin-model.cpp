/*
 * Reads and writes the admin accounts: a list with the group ids, the detail of one account, and
 * the save that creates or edits one. Save_adminHome hashes the password if one is to be set, then
 * borrows a link, opens a HistoryChange on it, and runs the write, the history entry and the
 * commit in that order; a return before Commit leaves the change uncommitted. CreateAccount does
 * the insert and its entry inside a change its caller holds, and leaves the commit to that caller.
 * Database failures come back as faults, while outcomes such as a duplicate name come back as
 * replies.
 */
#include "models/admin-model.hpp"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/elapsed.hpp"
#include "base/log.hpp"
#include "entities/admin-entities.hpp"
#include "helpers/clock.hpp"
#include "models/database_model.hpp"
#include "models/history-model.hpp"
#include "store/db.hpp"

namespace models {
namespace {

// tbl_admin's unset date-time, shown as empty text.
constexpr std::string_view kZeroDate = "0000-00-00 00:00:00";

std::string unset_as_empty(const std::string& datetime) {
  return datetime == kZeroDate ? std::string() : datetime;
}

// A user name as it may appear on a log line: control bytes would let a
// request forge or break lines, so they are shown as '?'.
std::string printable(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    // Read as unsigned because a signed char would put bytes from 0x80 up below 0x20. Those bytes
    // are kept, so UTF-8 names stay readable, while a line feed between "ab" and "cd" logs as
    // ab?cd.
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) ch = '?';
  }
  return out;
}

// The entry of the account as this change wrote it.
store::Result<store::Done> record(HistoryChange& change, std::string_view action,
                                  std::string_view username,
                                  const std::optional<HistoryValues>& before,
                                  std::string_view password) {
  const auto& tracked = entities::kTrackedAdmin;
  return change.RecordNow(tracked, tracked.key_column(), username, action, before,
                          "history: the changed account cannot be read back", password);
}

// The entry, and the change kept.
store::Result<store::Done> keep(HistoryChange& change, std::string_view action,
                                std::string_view username,
                                const std::optional<HistoryValues>& before,
                                std::string_view password) {
  const auto recorded = record(change, action, username, before, password);
  if (!recorded) return recorded;
  // Reached only once the entry is written, so an edit is not kept without its history.
  return change.Commit();
}

// Date-time columns are read as their text, so the zero date stays
// "0000-00-00 00:00:00" whatever the client would make of it.
constexpr std::string_view kListSql =
    "SELECT username, name, idadmin, statuslogin, CAST(lastlogin AS CHAR),"
    " CAST(joindate AS CHAR), ipaddress, timezone"
    " FROM tbl_admin ORDER BY lastlogin DESC";
constexpr std::string_view kGroupIdsSql = "SELECT idadmin FROM tbl_admingroup";
constexpr std::string_view kDetailSql =
    "SELECT idadmin, name, statuslogin, createadmin, CAST(createdateadmin AS CHAR),"
    " updateadmin, CAST(updatedateadmin AS CHAR)"
    " FROM tbl_admin WHERE username = ? LIMIT 1";
constexpr std::string_view kInsertSql =
    "INSERT INTO tbl_admin (username, password, idadmin, name, statuslogin, joindate,"
    " createadmin, createdateadmin) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Values bind by position: Save_adminHome passes them in this order, with the user name last for
// the WHERE.
constexpr std::string_view kUpdateWithPasswordSql =
    "UPDATE tbl_admin SET name = ?, password = ?, idadmin = ?, statuslogin = ?,"
    " updateadmin = ?, updatedateadmin = ? WHERE username = ?";
// Leaves the password column out, so an edit without a new password keeps the stored digest.
constexpr std::string_view kUpdateSql =
    "UPDATE tbl_admin SET name = ?, idadmin = ?, statuslogin = ?,"
    " updateadmin = ?, updatedateadmin = ? WHERE username = ?";

}  // namespace

store::Result<helpers::ResponseAdmin> Fetch_adminHome(db::Pool& pool) {
  const auto start = std::chrono::steady_clock::now();
  // Turns to "Success" when either query yields a row; with both tables empty the reply has status
  // 200 and the message "Error".
  std::string message = "Error";

  const auto listed = db::query(pool, kListSql);
  if (!listed) return listed.fault();
  std::vector<entities::Model_admin> admins;
  for (const auto& row : *listed) {
    // Only "Y" is reworded; other stored values go out as they are. The detail of one account
    // gives even "Y" unchanged.
    const auto& status = db::text(row, 3);
    // Fields are picked by column position, which is not the field order: column 4 is the last
    // login and column 5 the join date. A change to the columns of kListSql must be followed here.
    admins.push_back({
        .Username = db::text(row, 0),
        .Nama = db::text(row, 1),
        .Rule = db::text(row, 2),
        .Joindate = db::text(row, 5),
        .Timezone = db::text(row, 7),
        .Lastlogin = unset_as_empty(db::text(row, 4)),
        .LastIpaddress = db::text(row, 6),
        .Status = status == "Y" ? std::string("ACTIVE") : status,
    });
    message = "Success";
  }

  const auto ids = db::query(pool, kGroupIdsSql);
  if (!ids) return ids.fault();
  std::vector<entities::Model_adminrule> groups;
  for (const auto& row : *ids) {
    groups.push_back({.Idrule = db::text(row, 0)});
    message = "Success";
  }

  return helpers::ResponseAdmin{.Status = 200,
                                .Message = std::move(message),
                                .Record = entities::encode(admins),
                                .Listrule = entities::encode(groups),
                                .Time = base::elapsed_since(start)};
}

store::Result<helpers::ResponseAdmin> Fetch_adminDetail(db::Pool& pool, std::string_view username) {
  const auto start = std::chrono::steady_clock::now();
  const auto rows = db::query(pool, kDetailSql, {username});
  if (!rows) return rows.fault();
  // An unknown name is an ordinary reply with status 400, not a fault; a fault stands for a failed
  // query.
  if (rows->empty()) {
    return helpers::ResponseAdmin{.Status = 400,
                                  .Message = "Error",
                                  .Record = "null",
                                  .Listrule = "null",
                                  .Time = base::elapsed_since(start)};
  }
  const auto& row = rows->front();
  const auto& createadmin = db::text(row, 3);
  const auto createdate = unset_as_empty(db::text(row, 4));
  const auto& updateadmin = db::text(row, 5);
  const auto updatedate = unset_as_empty(db::text(row, 6));

  // The last two texts hang on different columns: Create needs a creation date, Update needs an
  // editor's name. An account created by anna with no editor stored shows "anna, " and the date in
  // Create, and an empty Update.
  const std::vector<entities::Model_adminsave> record{{
      // The name as the request gave it, not as stored.
      .Username = std::string(username),
      .Nama = db::text(row, 1),
      .Rule = db::text(row, 0),
      .Status = db::text(row, 2),
      .Create = createdate.empty() ? std::string() : createadmin + ", " + createdate,
      .Update = updateadmin.empty() ? std::string() : updateadmin + ", " + updatedate,
  }};
  return helpers::ResponseAdmin{.Status = 200,
                                .Message = "Success",
                                .Record = entities::encode(record),
                                .Listrule = "null",
                                .Time = base::elapsed_since(start)};
}

// The account starts with status "Y", and `now` fills both joindate and createdateadmin.
store::Result<db::Written> CreateAccount(db::Conn& conn, HistoryChange& change,
                                         const NewAccount& account) {
  const auto w = db::exec(conn, kInsertSql,
                          {account.username, account.digest, account.group, account.name,
                           std::string_view("Y"), account.now, account.creator, account.now});
  // Nothing was inserted in these cases, so no entry is written, and the caller tells them apart
  // by the same tests. The failure test stands first because the other two read the value.
  if (!w || w->duplicate || w->affected == 0) return w;
  // The history is given the word "set" in the password's place; neither the password nor its
  // digest is passed on.
  if (auto recorded = record(change, "create", account.username, std::nullopt, "set"); !recorded) {
    return recorded.fault();
  }
  return w;
}

store::Result<helpers::Response> Save_adminHome(db::Pool& pool,
                                                const helpers::PasswordHasher& hasher,
                                                std::string_view admin, std::string_view username,
                                                std::string_view password, std::string_view nama,
                                                std::string_view rule, std::string_view status,
                                                std::string_view sdata, Tallies* tallies) {
  // One moment stamps every date-time column of this save.
  const auto now = helpers::Now().datetime;
  const auto start = std::chrono::steady_clock::now();
  // Hashed before a link is borrowed: a wait for a hashing slot holds none.
  const bool sets_password = sdata == "New" || !password.empty();
  const auto digest = sets_password ? hasher.Digest(password) : std::string();
  if (!digest) return digest.fault();

  // The change and its history entry, in one transaction.
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  auto change = HistoryChange::Begin(*conn, admin, tallies);
  if (!change) return change.fault();

  // Any `sdata` other than "New" is taken as an edit.
  if (sdata == "New") {
    const auto held = CheckDB(*conn, "tbl_admin", "username", username);
    if (!held) return held.fault();
    // A name already taken is answered with status 200 and the message "Duplicate Entry", before
    // an insert is tried.
    if (*held) return helpers::SaveOutcome(200, "Duplicate Entry", start);
    // `status` plays no part in a creation.
    const auto w = CreateAccount(*conn, *change,
                                 {.username = username,
                                  .digest = *digest,
                                  .name = nama,
                                  .group = rule,
                                  .creator = admin,
                                  .now = now});
    if (!w) return w.fault();
    // A creation that lost a race to the same name after the check.
    if (w->duplicate) return helpers::SaveOutcome(200, "Duplicate Entry", start);
    if (w->affected > 0) {
      // Success is logged and answered only after the commit; a failed commit returns its fault
      // instead.
      if (auto kept = change->Commit(); !kept) return kept.fault();
      base::log_line("Data Berhasil di save");
      return helpers::SaveOutcome(200, "Succes", start);
    }
    return helpers::SaveOutcome(400, "Failed", start);
  }

  // Read before the UPDATE, since afterwards the old values could no longer be read for the
  // history entry.
  const auto before = change->ReadKey(entities::kTrackedAdmin, username);
  if (!before) return before.fault();
  const auto w = password.empty()
                     ? db::exec(*conn, kUpdateSql, {nama, rule, status, admin, now, username})
                     : db::exec(*conn, kUpdateWithPasswordSql,
                                {nama, *digest, rule, status, admin, now, username});
  if (!w) return w.fault();
  // When no row was written, as for an unknown user name, the entry and the commit are skipped and
  // the reply is the 400 at the end.
  if (w->affected > 0) {
    // The history learns only whether the password was replaced: the word "changed", or empty text
    // when it was not.
    if (auto kept = keep(*change, "edit", username, *before, password.empty() ? "" : "changed");
        !kept) {
      return kept.fault();
    }
    if (!password.empty()) {
      base::log_line("Update tbl_admin Success");
    } else {
      // The name comes from the request, so it passes through printable before it reaches the log.
      base::log_line("Update tbl_admin Success : " + printable(username));
    }
    return helpers::SaveOutcome(200, "Succes", start);
  }
  base::log_line("Update tbl_admin failed");
  return helpers::SaveOutcome(400, "Failed", start);
}

}  // namespace models
