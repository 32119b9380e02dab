#include "models/login-model.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "helpers/clock.hpp"
#include "helpers/password-digest.hpp"
#include "models/access-model.hpp"
#include "store/db.hpp"

namespace models {
namespace {

constexpr std::string_view kStamp =
    "UPDATE tbl_admin SET lastlogin=?, ipaddress=?, timezone=?, updateadmin=?, "
    "updatedateadmin=? WHERE username=? AND statuslogin='Y'";
constexpr std::size_t kMostPerBatch = 256;

}  // namespace

// Stamps are written in batches: while one batch is sent, the logins that
// arrive queue; once it has run, the first of them sends the queue as the
// next batch (one execution of the statement per login, all in one round
// trip) while the previous batch commits. Logins of one account update the
// same row one after another in the database either way; batching keeps them
// from waiting on each other's round trips (and from spinning on the row
// lock inside the database, which on a small machine takes the CPU the
// running update needs).

// One login's stamp, waiting to be written.
struct LoginQueues::Stamp {
  std::vector<db::Param> values;
  bool done = false;
  bool lead = false;  // handed the writing of the queue
  std::condition_variable wake;
  std::uint64_t changed = 0;
  std::optional<store::Fault> failure;
};

namespace {

using Stamp = LoginQueues::Stamp;

void fail_all(const std::vector<Stamp*>& batch, const store::Fault& failure) {
  for (Stamp* s : batch) s->failure = failure;
}

// Writes one batch. Of stamps with the same values (one account's sign-ins
// from one place within a second) only the last is written: each stamp sets
// every column it names, so the row ends as if each had been written in
// turn, a value the database refuses is refused for each of them alike, and
// each is told what that write changed. The rows go in one execution each,
// sent together and left to commit (the next batch may start meanwhile);
// when the database refuses one of them nothing of it was kept, and each
// stamp is written alone, so a refusal belongs to its own login only. A
// database out of reach fails them all at once: alone, each would wait out
// the same time limit.
std::optional<db::Uncommitted> write_batch(db::Pool& pool, const std::vector<Stamp*>& batch) {
  // The last stamp of each set of values, in the order they came, and the
  // row that writes each stamp's values.
  std::vector<const Stamp*> written_by;
  std::vector<std::size_t> row_of(batch.size());
  {
    std::map<std::vector<db::Param>, std::size_t> last;
    for (std::size_t i = 0; i < batch.size(); ++i) last[batch[i]->values] = i;
    std::vector<std::size_t> row_at(batch.size(), 0);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (last[batch[i]->values] != i) continue;
      row_at[i] = written_by.size();
      written_by.push_back(batch[i]);
    }
    for (std::size_t i = 0; i < batch.size(); ++i) row_of[i] = row_at[last[batch[i]->values]];
  }
  if (written_by.size() > 1) {
    std::vector<std::vector<db::Param>> rows;
    rows.reserve(written_by.size());
    for (const Stamp* s : written_by) rows.push_back(s->values);
    auto written = db::exec_many(pool, kStamp, rows);
    if (written) {
      // Each update changes at most its account's one row, so the count
      // says how many of them changed a row; the lines name no login.
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i]->changed = row_of[i] < written->affected ? 1 : 0;
      }
      return std::optional<db::Uncommitted>(std::move(*written));
    }
    if (written.fault().kind != store::Fault::Kind::refused) {
      fail_all(batch, written.fault());
      return std::nullopt;
    }
  } else if (batch.size() > 1) {
    const auto written = db::exec(pool, kStamp, written_by.front()->values);
    if (written) {
      for (Stamp* s : batch) s->changed = written->affected;
      return std::nullopt;
    }
    if (written.fault().kind != store::Fault::Kind::refused) {
      fail_all(batch, written.fault());
      return std::nullopt;
    }
  }
  for (Stamp* s : batch) {
    const auto written = db::exec(pool, kStamp, s->values);
    if (written) {
      s->changed = written->affected;
    } else {
      s->failure = written.fault();
    }
  }
  return std::nullopt;
}

void commit_batch(db::Uncommitted& written, const std::vector<Stamp*>& batch) {
  if (const auto committed = db::commit(written); !committed) fail_all(batch, committed.fault());
}

// Writes this login's stamp, in whichever batch takes it; the number of rows
// it changed.
store::Result<std::uint64_t> write_stamp(db::Pool& pool, LoginQueues& all,
                                         std::vector<db::Param> values) {
  Stamp mine;
  mine.values = std::move(values);
  std::unique_lock lock(all.mu);
  all.stamps.push_back(&mine);
  if (all.writing) {
    mine.wake.wait(lock, [&] { return mine.done || mine.lead; });
  } else {
    all.writing = true;
  }
  if (!mine.done) {
    // This login leads: it sends the queue, its own stamp first.
    const std::size_t n = std::min(all.stamps.size(), kMostPerBatch);
    std::vector<Stamp*> batch(all.stamps.begin(), all.stamps.begin() + n);
    all.stamps.erase(all.stamps.begin(), all.stamps.begin() + n);
    lock.unlock();
    auto written = write_batch(pool, batch);
    lock.lock();
    // The next batch may run while this one commits: its updates of the
    // same rows wait in the database until then.
    if (all.stamps.empty()) {
      all.writing = false;
    } else {
      all.stamps.front()->lead = true;
      all.stamps.front()->wake.notify_one();
    }
    if (written) {
      lock.unlock();
      commit_batch(*written, batch);
      lock.lock();
    }
    for (Stamp* s : batch) {
      s->done = true;
      if (s != &mine) s->wake.notify_one();
    }
  }
  lock.unlock();
  if (mine.failure) return std::move(*mine.failure);
  return mine.changed;
}

}  // namespace

namespace {

constexpr std::string_view kReadDigest =
    "SELECT password, idadmin FROM tbl_admin WHERE username = ? AND statuslogin = 'Y' LIMIT 1";
constexpr std::string_view kReplaceDigest =
    "UPDATE tbl_admin SET password = ? WHERE username = ? AND password = ? AND statuslogin = 'Y'";

// The active account's stored digest; nothing when the database answers for
// no readable one (a refused statement, a NULL in either column).
store::Result<std::optional<std::string>> read_digest(db::Pool& pool, std::string_view username) {
  const auto read = db::query(pool, kReadDigest, {username});
  if (!read && read.fault().kind != store::Fault::Kind::refused) return read.fault();
  if (read) {
    const auto& rows = *read;
    if (!rows.empty() && rows.front().size() == 2 && rows.front()[0] && rows.front()[1]) {
      return rows.front()[0];
    }
  }
  return std::optional<std::string>();
}

// Replaces the account's digest `checked` with `fresh`, only while the row
// still holds `checked`: a password set meanwhile is never overwritten. True
// when replaced; false when another change came first (a parallel sign-in's
// replacement, a new password, the account disabled).
store::Result<bool> replace_digest(db::Pool& pool, std::string_view username,
                                   std::string_view checked, std::string_view fresh) {
  auto conn = db::acquire(pool);
  if (!conn) return conn.fault();
  auto transaction = db::Transaction::Begin(*conn, db::Reads::Latest);
  if (!transaction) return transaction.fault();
  const auto written = db::exec(*conn, kReplaceDigest, {fresh, username, checked});
  if (!written) return written.fault();
  if (written->affected == 0) return false;
  // A new digest is a new fingerprint: cached copies of the access facts
  // made before it are stale. The caller drops them once this has committed.
  if (const auto moved = MoveAccessVersion(*conn); !moved) return moved.fault();
  if (const auto committed = transaction->commit(); !committed) return committed.fault();
  return true;
}

}  // namespace

store::Result<SignIn> Login_Model(db::Pool& pool, LoginQueues& queues,
                                  const helpers::PasswordHasher& hasher, std::string_view username,
                                  std::string_view password, std::string_view ipaddress,
                                  std::string_view timezone,
                                  const std::function<void()>& upgraded) {
  // One moment for both stamps.
  const std::string now = helpers::Now().datetime;
  // A database out of reach is the failure: telling the caller the account
  // does not exist would report an outage as a user's mistake.
  const auto read =
      queues.reads.Read(std::string(username), [&] { return read_digest(pool, username); });
  if (!read) return read.fault();
  if (!*read) {
    // Checked all the same, so that an unknown account takes the time a
    // wrong password takes.
    if (const auto spent = hasher.MatchesNothing(password); !spent) return spent.fault();
    return SignIn{.accepted = false, .error = "Username and Password Not Found", .digest = {}};
  }
  std::string digest = std::move(**read);
  const auto matched = hasher.Matches(password, digest);
  if (!matched) return matched.fault();
  const bool outdated = hasher.Outdated(digest);
  if (!*matched) {
    // An older digest is checked in no time: the stand-in's check makes a
    // wrong password take the time it takes for a current one.
    if (outdated) {
      if (const auto spent = hasher.MatchesNothing(password); !spent) {
        return spent.fault();
      }
    }
    return SignIn{};
  }

  if (outdated) {
    const auto fresh = hasher.Digest(password);
    if (!fresh) return fresh.fault();
    const auto replaced = replace_digest(pool, username, digest, *fresh);
    if (!replaced) return replaced.fault();
    if (*replaced) {
      if (upgraded) upgraded();
      digest = *fresh;
    } else {
      // Another change came first: the password holds only if it matches
      // what the account holds now (a parallel sign-in's replacement).
      const auto now_held = read_digest(pool, username);
      if (!now_held) return now_held.fault();
      if (!*now_held) return SignIn{};
      const auto still = hasher.Matches(password, **now_held);
      if (!still) return still.fault();
      if (!*still) return SignIn{};
      digest = std::move(**now_held);
    }
  }

  const auto changed =
      write_stamp(pool, queues, {now, ipaddress, timezone, username, now, username});
  if (!changed) return changed.fault();
  if (*changed > 0) base::log_line("LOGIN Data Berhasil di update");
  return SignIn{.accepted = true, .error = std::nullopt, .digest = std::move(digest)};
}

}  // namespace models
