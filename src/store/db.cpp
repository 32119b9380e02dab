#include "store/db.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/abort.hpp"
#include "base/dotenv.hpp"
#include "base/text.hpp"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdle = 10;
constexpr int kMaxOpen = 100;
constexpr auto kMaxIdleTime = std::chrono::seconds(300);
constexpr auto kMaxLifetime = std::chrono::seconds(3600);
// Statements kept per link; texts past this are prepared and closed each time.
constexpr std::size_t kMaxKept = 64;
// Batches whose transaction is open at once (each holds a link meanwhile).
constexpr int kMaxBatches = 4;

struct Target {
  std::string user, pass, host, name;
  unsigned port = 0;
  // Time limits in seconds: a frozen or unreachable server costs a request
  // this long, never more.
  unsigned connect_timeout = 3, read_timeout = 5, write_timeout = 5;
  std::chrono::seconds pool_wait{5};
};

struct Idle {
  MYSQL* handle;
  Clock::time_point since;
  StmtCache* cache;
};

// The process-wide pool. `opened` remembers when each open connection was
// made, for the life limit.
struct Pool {
  std::mutex mu;
  std::condition_variable freed;        // a link came free, or the pool closed
  std::condition_variable place_freed;  // a batch place came free, or the pool closed
  Target target;
  std::vector<Idle> idle;  // most recently returned last
  std::unordered_map<MYSQL*, Clock::time_point> opened;
  int open = 0;
  int batches = 0;  // open batch transactions
  bool closed = false;
};

bool expired(Clock::time_point opened, Clock::time_point idle_since, Clock::time_point now) {
  return now - idle_since > kMaxIdleTime || now - opened > kMaxLifetime;
}

// Never destroyed: the cleaner thread may still run while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

struct StmtCache {
  std::unordered_map<std::string, MYSQL_STMT*> kept;
};

namespace {

// Closes a link's kept statements (before the link itself: the client frees
// a statement only on its own close).
void drop_cache(StmtCache*& cache) {
  if (cache == nullptr) return;
  for (auto& [sql, stmt] : cache->kept) mysql_stmt_close(stmt);
  delete cache;
  cache = nullptr;
}

void close_link(MYSQL* h, StmtCache* cache) {
  drop_cache(cache);
  mysql_close(h);
}

// Takes the idle links past their idle time or life out of the pool (the
// caller holds the lock and closes them after unlocking).
void sweep(Pool& p, Clock::time_point now, std::vector<Idle>& stale) {
  std::erase_if(p.idle, [&](const Idle& i) {
    auto it = p.opened.find(i.handle);
    if (it != p.opened.end() && !expired(it->second, i.since, now)) return false;
    if (it != p.opened.end()) p.opened.erase(it);
    --p.open;
    stale.push_back(i);
    return true;
  });
}

// Takes every idle link out of the pool (the caller holds the lock).
void take_all_idle(Pool& p, std::vector<Idle>& out) {
  for (const Idle& i : p.idle) {
    p.opened.erase(i.handle);
    --p.open;
    out.push_back(i);
  }
  p.idle.clear();
}

void close_all(Pool& p, const std::vector<Idle>& links) {
  for (const Idle& i : links) close_link(i.handle, i.cache);
  if (!links.empty()) p.freed.notify_all();
}

// Closes expired idle links even while no request comes.
void clean_forever() {
  Pool& p = pool();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    std::vector<Idle> stale;
    {
      std::lock_guard lock(p.mu);
      sweep(p, Clock::now(), stale);
    }
    close_all(p, stale);
  }
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(2);
}

// The store is out of reach, as opposed to refusing one statement: the client
// got no answer (lost link, time limit, refused connection), or the server is
// going down.
bool unreachable(unsigned err) {
  return (err >= CR_MIN_ERROR && err <= CR_MAX_ERROR) || err >= CER_MIN_ERROR ||
         err == ER_SERVER_SHUTDOWN || err == ER_CONNECTION_KILLED || err == ER_QUERY_INTERRUPTED;
}

// Opens one link to the target; on failure the client's error text and number.
MYSQL* connect(const Target& t, std::string& error, unsigned& code) {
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
  // No CLIENT_FOUND_ROWS: affected rows count changed rows only.
  if (mysql_real_connect(h, t.host.c_str(), t.user.c_str(), t.pass.c_str(), t.name.c_str(), t.port,
                         nullptr, 0) == nullptr) {
    error = mysql_error(h);
    code = mysql_errno(h);
    mysql_close(h);
    return nullptr;
  }
  return h;
}

// Closes a link and frees its place; the caller holds no lock.
void discard(MYSQL* h, StmtCache* cache) {
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    p.opened.erase(h);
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

// Takes the link back, or closes it: broken, past its life, left in a state
// that cannot be undone, or the pool full or closed. A link that found the
// server out of reach takes the idle ones with it: they lead to the same
// server, and a fresh link after its return is no worse.
void release(MYSQL* h, StmtCache* cache, bool broken, unsigned error) {
  if (h == nullptr) return;
  Pool& p = pool();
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
    if (broken && unreachable(error)) take_all_idle(p, gone);
  }
  discard(h, cache);
  close_all(p, gone);
}

// Replaces a dead idle link by a fresh one (keeps its place in the pool).
bool reopen(Conn& c, std::string& error, unsigned& code) {
  Pool& p = pool();
  MYSQL* fresh = connect(p.target, error, code);
  if (fresh == nullptr) return false;
  {
    std::lock_guard lock(p.mu);
    p.opened.erase(c.handle);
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

[[noreturn]] void fail_conn(Conn& c, std::string text, unsigned code = 0) {
  c.broken = true;
  c.error = code;
  base::abort_request(std::move(text));
}

[[noreturn]] void fail_stmt(Statement& st) {
  std::string text = mysql_stmt_error(st.stmt);
  fail_conn(*st.conn, std::move(text), mysql_stmt_errno(st.stmt));
}

[[noreturn]] void fail_link(Conn& c) { fail_conn(c, mysql_error(c.handle), mysql_errno(c.handle)); }

// True when nothing waits on an idle link. The server never speaks first on
// a healthy one: anything readable is its closing (end of stream, or the
// "connection was killed" error before it).
bool quiet(MYSQL* h) {
  pollfd pfd{};
  pfd.fd = static_cast<int>(mysql_get_socket(h));
  pfd.events = POLLIN;
  return ::poll(&pfd, 1, 0) == 0;
}

bool link_lost(unsigned err) { return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST; }

void check_param_count(Statement& st, std::size_t given) {
  const unsigned long want = mysql_stmt_param_count(st.stmt);
  if (want != given) {
    fail_conn(*st.conn,
              "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(given));
  }
}

// A text value's bytes as the client wants them (never null).
char* text_buffer(std::string_view s) {
  static char empty[1] = {0};
  return s.data() != nullptr ? const_cast<char*>(s.data()) : empty;
}

// Binds the values; the binds point into `params` and `ints`, which outlive
// the execution.
void bind(Statement& st, const std::vector<Param>& params) {
  check_param_count(st, params.size());
  if (params.empty()) return;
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
  if (mysql_stmt_bind_param(st.stmt, binds.data())) fail_stmt(st);
}

void open_pool(Target t) {
  static std::once_flag lib;
  std::call_once(lib, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0)
      fatal("could not initialise the MySQL client");
  });
  pool().target = std::move(t);
  // The check: one connection and a ping.
  std::string error;
  unsigned code = 0;
  MYSQL* h = connect(pool().target, error, code);
  if (h == nullptr) fatal(error);
  if (mysql_ping(h) != 0) {
    error = mysql_error(h);
    mysql_close(h);
    fatal(error);
  }
  {
    std::lock_guard lock(pool().mu);
    ++pool().open;
    pool().opened[h] = Clock::now();
  }
  release(h, nullptr, false, 0);
  static std::once_flag cleaner;
  std::call_once(cleaner, [] { std::thread(clean_forever).detach(); });
}

}  // namespace

namespace {

// A whole number from `least` to `most` in a variable, or `fallback` when it
// is unset or empty; anything else ends the start.
unsigned number_setting(const char* name, unsigned fallback, unsigned least, unsigned most) {
  const std::string text = base::env(name);
  if (text.empty()) return fallback;
  const auto value = base::whole_number(text, least, most);
  if (!value) {
    fatal(std::string(name) + ": \"" + text + "\" is not a whole number from " +
          std::to_string(least) + " to " + std::to_string(most));
  }
  return static_cast<unsigned>(*value);
}

}  // namespace

void Open() {
  Target t;
  t.user = base::env("DB_USER");
  t.pass = base::env("DB_PASS");
  t.host = base::env("DB_HOST");
  // The client would take an empty port for its default one: a database
  // other than the one meant, reached without a word.
  if (base::env("DB_PORT").empty()) fatal("DB_PORT is empty: give the database server's TCP port");
  t.port = number_setting("DB_PORT", 0, 1, 65535);
  t.name = base::env("DB_NAME");
  t.connect_timeout = number_setting("VEXO4D_DB_CONNECT_TIMEOUT", t.connect_timeout, 1, 3600);
  t.read_timeout = number_setting("VEXO4D_DB_READ_TIMEOUT", t.read_timeout, 1, 3600);
  t.write_timeout = number_setting("VEXO4D_DB_WRITE_TIMEOUT", t.write_timeout, 1, 3600);
  t.pool_wait = std::chrono::seconds(
      number_setting("VEXO4D_DB_POOL_WAIT", static_cast<unsigned>(t.pool_wait.count()), 1, 3600));
  open_pool(std::move(t));
}

void Close() {
  Pool& p = pool();
  std::vector<Idle> idle;
  {
    std::lock_guard lock(p.mu);
    p.closed = true;
    take_all_idle(p, idle);
  }
  p.freed.notify_all();
  p.place_freed.notify_all();
  close_all(p, idle);
}

void Init() {
  if (!base::load_env_file(".env")) {
    std::fprintf(stderr, "Failed to load env file\n");
    std::fflush(stderr);
    std::exit(2);
  }
  Open();
}

Conn::Conn(Conn&& o) noexcept
    : handle(std::exchange(o.handle, nullptr)),
      broken(o.broken),
      error(o.error),
      reused(o.reused),
      cache(std::exchange(o.cache, nullptr)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    release(handle, cache, broken, error);
    handle = std::exchange(o.handle, nullptr);
    broken = o.broken;
    error = o.error;
    reused = o.reused;
    cache = std::exchange(o.cache, nullptr);
  }
  return *this;
}

Conn::~Conn() { release(handle, cache, broken, error); }

Conn acquire() {
  Pool& p = pool();
  std::vector<Idle> stale;
  Conn c;
  std::string refusal;
  {
    std::unique_lock lock(p.mu);
    const auto deadline = Clock::now() + p.target.pool_wait;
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
      if (p.freed.wait_until(lock, deadline) == std::cv_status::timeout) {
        refusal = "sql: no free database connection within " +
                  std::to_string(p.target.pool_wait.count()) + " s";
        break;
      }
    }
  }
  close_all(p, stale);
  if (!refusal.empty()) base::abort_request(std::move(refusal));
  if (c.handle != nullptr) {
    // A kept statement runs without a prepare that would find a dead link
    // first: replace a link the server has closed (restart, KILL) now.
    if (!quiet(c.handle)) {
      std::string error;
      unsigned code = 0;
      if (!reopen(c, error, code)) fail_conn(c, std::move(error), code);
    }
    return c;
  }

  std::string error;
  unsigned code = 0;
  MYSQL* h = connect(p.target, error, code);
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
    base::abort_request(error);
  }
  {
    std::lock_guard lock(p.mu);
    p.opened[h] = Clock::now();
  }
  c.handle = h;
  return c;
}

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

Statement prepare(Conn& conn, std::string_view sql) {
  for (int attempt = 0;; ++attempt) {
    Statement st;
    st.conn = &conn;
    st.stmt = mysql_stmt_init(conn.handle);
    if (st.stmt == nullptr) fail_conn(conn, mysql_error(conn.handle));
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
      fail_conn(conn, std::move(error), code);
    }
    fail_stmt(st);
  }
}

namespace {

// The link's kept statement for this text, prepared on first use.
Statement prepare_kept(Conn& conn, std::string_view sql) {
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
  Statement st = prepare(conn, sql);
  if (conn.cache == nullptr) conn.cache = new StmtCache;
  if (conn.cache->kept.size() < kMaxKept) {
    conn.cache->kept.emplace(std::string(sql), st.stmt);
    st.kept = true;
  }
  return st;
}

}  // namespace

Written run(Statement& st, const std::vector<Param>& params) {
  bind(st, params);
  if (mysql_stmt_execute(st.stmt) != 0) {
    if (mysql_stmt_errno(st.stmt) == ER_DUP_ENTRY) return Written{.duplicate = true};
    fail_stmt(st);
  }
  Written w;
  w.affected = mysql_stmt_affected_rows(st.stmt);
  w.insert_id = mysql_stmt_insert_id(st.stmt);
  // A statement that returned rows anyway: drop them so the link stays usable.
  if (mysql_stmt_field_count(st.stmt) > 0) {
    if (mysql_stmt_store_result(st.stmt) != 0) fail_stmt(st);
    mysql_stmt_free_result(st.stmt);
  }
  return w;
}

std::vector<Row> fetch(Statement& st, const std::vector<Param>& params) {
  bind(st, params);
  my_bool update_max = 1;
  mysql_stmt_attr_set(st.stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (mysql_stmt_execute(st.stmt) != 0) fail_stmt(st);
  unsigned ncol = mysql_stmt_field_count(st.stmt);
  std::vector<Row> rows;
  if (ncol == 0) return rows;
  if (mysql_stmt_store_result(st.stmt) != 0) fail_stmt(st);

  MYSQL_RES* meta = mysql_stmt_result_metadata(st.stmt);
  if (meta == nullptr) {
    mysql_stmt_free_result(st.stmt);
    fail_stmt(st);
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
    fail_stmt(st);
  }
  for (;;) {
    int rc = mysql_stmt_fetch(st.stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      mysql_stmt_free_result(st.stmt);
      fail_stmt(st);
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
        fail_stmt(st);
      }
      whole.resize(std::min<unsigned long>(len, whole.size()));
      row[i].emplace(std::move(whole));
    }
    rows.push_back(std::move(row));
  }
  mysql_stmt_free_result(st.stmt);
  return rows;
}

std::vector<Row> query(std::string_view sql, const std::vector<Param>& params) {
  Conn c = acquire();
  Statement st = prepare_kept(c, sql);
  return fetch(st, params);
}

Written exec(std::string_view sql, const std::vector<Param>& params) {
  Conn c = acquire();
  Statement st = prepare_kept(c, sql);
  return run(st, params);
}

Fetched query_or_refusal(std::string_view sql, const std::vector<Param>& params) {
  Conn c = acquire();
  try {
    Statement st = prepare_kept(c, sql);
    return Fetched{fetch(st, params), std::nullopt};
  } catch (base::Abort& a) {
    if (unreachable(c.error)) throw;
    return Fetched{{}, std::move(a.text)};
  }
}

namespace {

// Takes one of the places for open batches, waiting up to the pool wait: a
// batch holds its link until it commits, and commits that stall (a backup's
// commit block, a slow disk) must not take every link.
void take_batch_place() {
  Pool& p = pool();
  std::unique_lock lock(p.mu);
  const bool free = p.place_freed.wait_for(lock, p.target.pool_wait,
                                           [&] { return p.closed || p.batches < kMaxBatches; });
  if (p.closed) base::abort_request("sql: database is closed");
  if (!free) {
    base::abort_request("sql: no free place for a batch within " +
                        std::to_string(p.target.pool_wait.count()) + " s");
  }
  ++p.batches;
}

// The transaction has ended (or never began): the link goes back to the pool,
// where release() checks its state, and the place comes free.
void finish(Uncommitted& done) {
  done.conn.reset();
  if (!done.slot) return;
  done.slot = false;
  Pool& p = pool();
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
      refused(std::move(o.refused)),
      slot(std::exchange(o.slot, false)) {
  o.conn.reset();
}

Uncommitted::~Uncommitted() {
  if (conn && !conn->broken && mysql_rollback(conn->handle) != 0) {
    conn->broken = true;
    conn->error = mysql_errno(conn->handle);
  }
  finish(*this);
}

Uncommitted exec_many(std::string_view sql, const std::vector<std::vector<Param>>& rows) {
  Uncommitted out;
  if (rows.empty()) return out;
  take_batch_place();
  out.slot = true;
  out.conn.emplace(acquire());
  Conn& c = *out.conn;
  try {
    // Prepared first: that proves the link alive (or replaces it) before the
    // transaction begins on it.
    Statement st = prepare_kept(c, sql);
    const std::size_t ncol = rows.front().size();
    check_param_count(st, ncol);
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
          fail_conn(c, "sql: rows of a batch differ in shape");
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
    if (mysql_stmt_attr_set(st.stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0) fail_stmt(st);
    if (mysql_stmt_bind_param(st.stmt, binds.data()) != 0) fail_stmt(st);
    // The executions share one transaction, so a failing one takes those
    // before it along. Autocommit stays on: the link's settings never change,
    // and the commit or rollback leaves it as the pool hands it out.
    if (mysql_real_query(c.handle, "START TRANSACTION", 17) != 0) fail_link(c);
    if (mysql_stmt_execute(st.stmt) != 0) fail_stmt(st);
    out.affected = mysql_stmt_affected_rows(st.stmt);
  } catch (base::Abort& a) {
    if (unreachable(c.error)) throw;
    // A broken link is closed, which ends its transaction in the server.
    out.refused = std::move(a.text);
    finish(out);
  }
  return out;
}

void commit(Uncommitted& done) {
  if (!done.conn) return;
  // A failed commit breaks the link; closing it rolls back whatever is left.
  if (mysql_commit(done.conn->handle) != 0) fail_link(*done.conn);
  finish(done);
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
