#include "models/login-model.hpp"

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>

#include "db/db.hpp"
#include "helpers/clock.hpp"
#include "helpers/hpassword.hpp"
#include "web/context.hpp"
#include "web/log.hpp"

namespace models {
namespace {

// Logins of one account update the same row, and the database runs those
// updates one at a time anyway. Queueing them here first keeps the waiters
// asleep instead of spinning on the row lock inside the database, which on a
// small machine takes the CPU the running update needs.
std::mutex& account_lock(std::string_view username) {
  static std::mutex stripes[64];
  return stripes[std::hash<std::string_view>{}(username) % 64];
}

}  // namespace

LoginResult Login_Model(std::string_view username, std::string_view password,
                        std::string_view ipaddress, std::string_view timezone) {
  // One moment for both stamps.
  const std::string now = helpers::Now().datetime;

  std::optional<std::string> stored;
  try {
    const auto rows = db::query(
        "SELECT password, idadmin FROM tbl_admin WHERE username = ? AND statuslogin = 'Y' LIMIT 1",
        {username});
    // A NULL in either column counts as an account that cannot be read.
    if (!rows.empty() && rows.front().size() == 2 && rows.front()[0] && rows.front()[1]) {
      stored = rows.front()[0];
    }
  } catch (const web::Abort&) {
    // Whatever kept the account from being read, the caller sees one answer.
  }
  if (!stored) return {false, 0, "Username and Password Not Found"};

  // Digests are lower-case hex: a stored upper-case digest never matches.
  if (!helpers::SameText(helpers::HashPasswordMD5(password), *stored)) return {false, 0, {}};

  std::lock_guard one_at_a_time(account_lock(username));
  const auto written = db::exec(
      "UPDATE tbl_admin SET lastlogin=?, ipaddress=?, timezone=?, updateadmin=?, "
      "updatedateadmin=? WHERE username=? AND statuslogin='Y'",
      {now, ipaddress, timezone, username, now, username});
  if (written.affected > 0) web::log_line("LOGIN Data Berhasil di update");
  return {true, 0, {}};
}

}  // namespace models
