// The pool of links: borrowing, handing back (with the checks that a link
// goes back as it was handed out), replacing dead links, and the cleaner.
#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "store/db_internal.hpp"

namespace db {
namespace {

bool expired(Clock::time_point opened, Clock::time_point idle_since, Clock::time_point now) {
  return now - idle_since > kMaxIdleTime || now - opened > kMaxLifetime;
}

// Closes a link's kept statements (before the link itself: the client frees
// a statement only on its own close).
void drop_cache(StmtCache*& cache) {
  if (cache == nullptr) return;
  for (auto& [sql, stmt] : cache->kept) mysql_stmt_close(stmt);
  delete cache;
  cache = nullptr;
}

}  // namespace

void close_link(MYSQL* h, StmtCache* cache) {
  drop_cache(cache);
  mysql_close(h);
}

namespace {

// Takes the idle links past their idle time or life out of the pool (the
// caller holds the lock and closes them after unlocking).
void sweep(Pool& p, Clock::time_point now, std::vector<Idle>& stale) {
  std::erase_if(p.idle, [&](const Idle& i) {
    auto it = p.opened.find(i.handle);
    if (it != p.opened.end() && !expired(it->second, i.since, now)) return false;
    if (it != p.opened.end()) p.opened.erase(it);
    p.at.erase(i.handle);
    --p.open;
    stale.push_back(i);
    return true;
  });
}

}  // namespace

// Takes every idle link out of the pool (the caller holds the lock).
void take_all_idle(Pool& p, std::vector<Idle>& out) {
  for (const Idle& i : p.idle) {
    p.opened.erase(i.handle);
    p.at.erase(i.handle);
    --p.open;
    out.push_back(i);
  }
  p.idle.clear();
}

void close_all(Pool& p, const std::vector<Idle>& links) {
  for (const Idle& i : links) close_link(i.handle, i.cache);
  if (!links.empty()) p.freed.notify_all();
}

void clean(Pool& p) {
  std::unique_lock lock(p.mu);
  while (!p.closing.wait_for(lock, std::chrono::seconds(15), [&] { return p.closed; })) {
    std::vector<Idle> stale;
    sweep(p, Clock::now(), stale);
    lock.unlock();
    close_all(p, stale);
    lock.lock();
  }
}

// The store is out of reach, as opposed to refusing one statement: the client
// got no answer (lost link, time limit, refused connection), or the server is
// going down.
bool unreachable(unsigned err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || err >= CER_MIN_ERROR ||
         err == ER_SERVER_SHUTDOWN || err == ER_CONNECTION_KILLED || err == ER_QUERY_INTERRUPTED;
}

namespace {

// Opens one link to `host`:`port`; on failure the client's error text and
// number.
MYSQL* connect_to(const Settings& t, const std::string& host, unsigned port, std::string& error,
                  unsigned& code) {
  MYSQL* h = mysql_init(nullptr);
  if (h == nullptr) {
    error = "out of memory";
    code = CR_OUT_OF_MEMORY;
    return nullptr;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(h, MYSQL_OPT_CONNECT_TIMEOUT, &t.connect_timeout);
  mysql_options(h, MYSQL_OPT_READ_TIMEOUT, &t.read_timeout);
  mysql_options(h, MYSQL_OPT_WRITE_TIMEOUT, &t.write_timeout);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A value too long for its column must be refused, never cut short, even on
  // a server whose default mode is not strict.
  mysql_options(h, MYSQL_INIT_COMMAND,
                "SET SESSION sql_mode = CONCAT_WS(',', @@SESSION.sql_mode, 'STRICT_TRANS_TABLES')");
  // Writers order themselves with a lock of their own and read the latest
  // committed rows (db::Reads::Latest); a snapshot sets its own level.
  mysql_options(h, MYSQL_INIT_COMMAND, "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED");
  // No CLIENT_FOUND_ROWS: affected rows count changed rows only.
  if (mysql_real_connect(h, host.c_str(), t.user.c_str(), t.pass.c_str(), t.name.c_str(), port,
                         nullptr, 0) == nullptr) {
    error = mysql_error(h);
    code = mysql_errno(h);
    mysql_close(h);
    return nullptr;
  }
  return h;
}

// A node that does not serve statements: a Galera node that is joining,
// donating its state or cut off from the rest of its cluster.
constexpr unsigned kNodeNotReady = ER_UNKNOWN_COM_ERROR;  // 1047

// The second column of a one-row SHOW on the link; empty when there is no
// row; false with the client's error on failure.
bool show_value(MYSQL* h, const char* sql, std::string& value, std::string& error, unsigned& code) {
  if (mysql_query(h, sql) != 0) {
    error = mysql_error(h);
    code = mysql_errno(h);
    return false;
  }
  value.clear();
  MYSQL_RES* res = mysql_store_result(h);
  if (res != nullptr) {
    if (MYSQL_ROW row = mysql_fetch_row(res); row != nullptr && row[1] != nullptr) value = row[1];
    mysql_free_result(res);
  }
  return true;
}

// Whether the node of a fresh link serves statements. A Galera node that lost
// its cluster still takes connections and answers SHOW, but refuses every
// statement; a server without Galera (wsrep_on OFF) is ready.
bool ready(MYSQL* h, std::string& error, unsigned& code) {
  std::string value;
  if (!show_value(h, "SHOW VARIABLES LIKE 'wsrep_on'", value, error, code)) return false;
  if (value != "ON") return true;
  if (!show_value(h, "SHOW STATUS LIKE 'wsrep_ready'", value, error, code)) return false;
  if (value == "ON") return true;
  error = "WSREP has not yet prepared node for application use";
  code = kNodeNotReady;
  return false;
}

// How long a node that did not answer, or was not ready, is tried only after
// the others.
constexpr auto kPassOver = std::chrono::seconds(5);

void pass_over_locked(Pool& p, std::size_t node) {
  if (node >= p.target.nodes.size()) return;
  p.passed_over.resize(p.target.nodes.size());
  p.passed_over[node] = Clock::now() + kPassOver;
}

void pass_over(Pool& p, std::size_t node) {
  std::lock_guard lock(p.mu);
  pass_over_locked(p, node);
}

std::string node_name(const Settings::Node& n) { return base::host_port_text(n.host, n.port); }

}  // namespace

MYSQL* connect(Pool& p, std::string& error, unsigned& code) {
  const Settings& t = p.target;
  if (t.nodes.size() <= 1) {
    // One server: as it always was (the settings' host and port).
    return connect_to(t, t.host, t.port, error, code);
  }
  // The nodes in the list's order, those that failed lately last: every
  // server thus writes through the first node that answers (one writer, as
  // Galera advises), comes back to an earlier node once it serves again, and
  // does not wait out a cut-off node's connect time limit at every link.
  std::vector<std::size_t> order;
  {
    std::lock_guard lock(p.mu);
    p.passed_over.resize(t.nodes.size());
    const auto now = Clock::now();
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      if (p.passed_over[i] <= now) order.push_back(i);
    }
    for (std::size_t i = 0; i < t.nodes.size(); ++i) {
      if (p.passed_over[i] > now) order.push_back(i);
    }
  }
  for (const std::size_t i : order) {
    MYSQL* h = connect_to(t, t.nodes[i].host, t.nodes[i].port, error, code);
    if (h == nullptr || !ready(h, error, code)) {
      if (h != nullptr) mysql_close(h);
      pass_over(p, i);
      continue;
    }
    std::vector<Idle> elsewhere;
    std::size_t before = i;
    {
      std::lock_guard lock(p.mu);
      before = p.used;
      p.used = i;
      p.at[h] = i;
      // Idle links to another node would send statements there again.
      std::erase_if(p.idle, [&](const Idle& l) {
        auto it = p.at.find(l.handle);
        if (it == p.at.end() || it->second == i) return false;
        p.opened.erase(l.handle);
        p.at.erase(it);
        --p.open;
        elsewhere.push_back(l);
        return true;
      });
    }
    close_all(p, elsewhere);
    if (before != i) {
      // An earlier node of the list serves again, or the one before failed.
      const std::string why = i < before ? " serves again" : " did not answer or was not ready";
      base::log_line("database: statements go to " + node_name(t.nodes[i]) + " now (" +
                     node_name(i < before ? t.nodes[i] : t.nodes[before]) + why + ")");
    }
    return h;
  }
  return nullptr;
}

std::string node_in_use(Pool& p) {
  const Settings& t = p.target;
  if (t.nodes.size() <= 1) return {};
  std::lock_guard lock(p.mu);
  return node_name(t.nodes[p.used]);
}

bool certification_refused(const store::Fault& fault) {
  return fault.code == ER_LOCK_DEADLOCK || fault.code == kNodeNotReady;
}

namespace {

// Closes a link and frees its place; the caller holds no lock.
void discard(Pool& p, MYSQL* h, StmtCache* cache) {
  {
    std::lock_guard lock(p.mu);
    p.opened.erase(h);
    p.at.erase(h);
    --p.open;
  }
  p.freed.notify_one();
  close_link(h, cache);
}

// Autocommit on and no transaction open, as every link is handed out.
bool as_handed_out(MYSQL* h) {
  unsigned status = 0;
  if (mariadb_get_infov(h, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_AUTOCOMMIT) != 0 && (status & SERVER_STATUS_IN_TRANS) == 0;
}

// Ends whatever a borrower left open: a write in a transaction that is never
// committed would be answered as done and then lost.
bool restore(MYSQL* h) {
  if (as_handed_out(h)) return true;
  return mysql_rollback(h) == 0 && mysql_autocommit(h, 1) == 0 && as_handed_out(h);
}

}  // namespace

// Takes the link back, or closes it: broken, past its life, left in a state
// that cannot be undone, or the pool full or closed. A link that found the
// server out of reach takes the idle ones with it: they lead to the same
// server, and a fresh link after its return is no worse.
void release(Pool* pool, MYSQL* h, StmtCache* cache, bool broken, unsigned error) {
  if (h == nullptr) return;
  Pool& p = *pool;
  if (!broken && !restore(h)) broken = true;
  auto now = Clock::now();
  std::vector<Idle> gone;
  {
    std::lock_guard lock(p.mu);
    auto it = p.opened.find(h);
    bool keep = !broken && !p.closed && it != p.opened.end() && p.idle.size() < kMaxIdle &&
                now - it->second <= kMaxLifetime;
    if (keep) {
      p.idle.push_back({h, now, cache});
      p.freed.notify_one();
      return;
    }
    if (broken && (unreachable(error) || error == kNodeNotReady)) {
      take_all_idle(p, gone);
      // The next links try the other nodes first.
      if (auto at = p.at.find(h); at != p.at.end()) pass_over_locked(p, at->second);
    }
  }
  discard(p, h, cache);
  close_all(p, gone);
}

// Replaces a dead idle link by a fresh one (keeps its place in the pool).
bool reopen(Conn& c, std::string& error, unsigned& code) {
  Pool& p = *c.pool;
  MYSQL* fresh = connect(p, error, code);
  if (fresh == nullptr) return false;
  {
    std::lock_guard lock(p.mu);
    p.opened.erase(c.handle);
    p.at.erase(c.handle);
    p.opened[fresh] = Clock::now();
  }
  close_link(c.handle, c.cache);
  c.cache = nullptr;
  c.handle = fresh;
  c.broken = false;
  c.error = 0;
  c.reused = false;
  return true;
}

store::Fault fault_of(std::string text, unsigned code) {
  using Kind = store::Fault::Kind;
  const Kind kind = code == CR_SERVER_LOST ? Kind::timed_out  // also a read time limit's end
                    : unreachable(code)    ? Kind::broken
                                           : Kind::refused;
  return {kind, std::move(text), code};
}

store::Fault fail_conn(Conn& c, std::string text, unsigned code) {
  c.broken = true;
  c.error = code;
  return fault_of(std::move(text), code);
}

store::Fault fail_link(Conn& c) {
  return fail_conn(c, mysql_error(c.handle), mysql_errno(c.handle));
}

namespace {

// True when nothing waits on an idle link. The server never speaks first on
// a healthy one: anything readable is its closing (end of stream, or the
// "connection was killed" error before it).
bool quiet(MYSQL* h) {
  pollfd pfd{};
  pfd.fd = static_cast<int>(mysql_get_socket(h));
  pfd.events = POLLIN;
  return ::poll(&pfd, 1, 0) == 0;
}

}  // namespace

bool link_lost(unsigned err) { return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST; }

Conn::Conn(Conn&& o) noexcept
    : pool(o.pool),
      handle(std::exchange(o.handle, nullptr)),
      broken(o.broken),
      error(o.error),
      reused(o.reused),
      cache(std::exchange(o.cache, nullptr)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    release(pool, handle, cache, broken, error);
    pool = o.pool;
    handle = std::exchange(o.handle, nullptr);
    broken = o.broken;
    error = o.error;
    reused = o.reused;
    cache = std::exchange(o.cache, nullptr);
  }
  return *this;
}

Conn::~Conn() { release(pool, handle, cache, broken, error); }

store::Result<Conn> acquire(Pool& p) {
  using Kind = store::Fault::Kind;
  std::vector<Idle> stale;
  Conn c;
  c.pool = &p;
  std::string refusal;
  Kind refusal_kind = Kind::closed;
  {
    std::unique_lock lock(p.mu);
    const auto deadline = Clock::now() + p.target.pool_wait;
    bool waited = false;
    for (;;) {
      sweep(p, Clock::now(), stale);
      if (p.closed) {
        refusal = "sql: database is closed";
        break;
      }
      if (!p.idle.empty()) {
        c.handle = p.idle.back().handle;
        c.cache = p.idle.back().cache;
        c.reused = true;
        p.idle.pop_back();
        break;
      }
      if (p.open < kMaxOpen) {
        ++p.open;
        break;
      }
      if (!waited) ++p.waits;
      waited = true;
      if (p.freed.wait_until(lock, deadline) == std::cv_status::timeout) {
        ++p.waits_gave_up;
        refusal_kind = Kind::timed_out;
        refusal = "sql: no free database connection within " +
                  std::to_string(p.target.pool_wait.count()) + " s";
        break;
      }
    }
  }
  close_all(p, stale);
  if (!refusal.empty()) return store::Fault{refusal_kind, std::move(refusal)};
  if (c.handle != nullptr) {
    // A kept statement runs without a prepare that would find a dead link
    // first: replace a link the server has closed (restart, KILL) now.
    if (!quiet(c.handle)) {
      std::string error;
      unsigned code = 0;
      if (!reopen(c, error, code)) return fail_conn(c, std::move(error), code);
    }
    return c;
  }

  std::string error;
  unsigned code = 0;
  MYSQL* h = connect(p, error, code);
  if (h == nullptr) {
    std::vector<Idle> gone;
    {
      std::lock_guard lock(p.mu);
      --p.open;
      // The idle links lead to the server that did not answer.
      take_all_idle(p, gone);
    }
    p.freed.notify_one();
    close_all(p, gone);
    return fault_of(std::move(error), code);
  }
  {
    std::lock_guard lock(p.mu);
    p.opened[h] = Clock::now();
  }
  c.handle = h;
  return c;
}

store::Result<store::Done> ping(Pool& p) {
  auto conn = acquire(p);
  if (!conn) return conn.fault();
  if (mysql_ping(conn->handle) != 0) return fail_link(*conn);
  return store::Done{};
}

PoolFigures figures(Pool& p) {
  std::lock_guard lock(p.mu);
  const auto open = static_cast<std::uint64_t>(std::max(p.open, 0));
  return {open, open - std::min<std::uint64_t>(open, p.idle.size()), p.waits, p.waits_gave_up};
}

}  // namespace db
