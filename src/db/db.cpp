#include "db/db.hpp"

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

#include "web/context.hpp"
#include "web/dotenv.hpp"

namespace db {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdle = 10;
constexpr int kMaxOpen = 100;
constexpr auto kMaxIdleTime = std::chrono::seconds(300);
constexpr auto kMaxLifetime = std::chrono::seconds(3600);
// Statements kept per link; texts past this are prepared and closed each time.
constexpr std::size_t kMaxKept = 64;

struct Target {
  std::string user, pass, host, name;
  unsigned port = 0;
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
  std::condition_variable freed;
  Target target;
  std::vector<Idle> idle;  // most recently returned last
  std::unordered_map<MYSQL*, Clock::time_point> opened;
  int open = 0;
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
    for (const Idle& i : stale) close_link(i.handle, i.cache);
    if (!stale.empty()) p.freed.notify_all();
  }
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "fatal error: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(2);
}

// Opens one link to the target; on failure the client's error text.
MYSQL* connect(const Target& t, std::string& error) {
  MYSQL* h = mysql_init(nullptr);
  if (h == nullptr) {
    error = "out of memory";
    return nullptr;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // A value too long for its column must be refused, never cut short, even on
  // a server whose default mode is not strict.
  mysql_options(h, MYSQL_INIT_COMMAND,
                "SET SESSION sql_mode = CONCAT_WS(',', @@SESSION.sql_mode, 'STRICT_TRANS_TABLES')");
  // No CLIENT_FOUND_ROWS: affected rows count changed rows only.
  if (mysql_real_connect(h, t.host.c_str(), t.user.c_str(), t.pass.c_str(), t.name.c_str(), t.port,
                         nullptr, 0) == nullptr) {
    error = mysql_error(h);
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

// A broken link drops its kept statements with it.
void release(MYSQL* h, StmtCache* cache, bool broken) {
  if (h == nullptr) return;
  Pool& p = pool();
  auto now = Clock::now();
  {
    std::lock_guard lock(p.mu);
    auto it = p.opened.find(h);
    bool keep = !broken && it != p.opened.end() && p.idle.size() < kMaxIdle &&
                now - it->second <= kMaxLifetime;
    if (keep) {
      p.idle.push_back({h, now, cache});
      p.freed.notify_one();
      return;
    }
  }
  discard(h, cache);
}

// Replaces a dead idle link by a fresh one (keeps its place in the pool).
bool reopen(Conn& c, std::string& error) {
  Pool& p = pool();
  MYSQL* fresh = connect(p.target, error);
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
  c.reused = false;
  return true;
}

[[noreturn]] void fail_conn(Conn& c, std::string text) {
  c.broken = true;
  web::abort_request(std::move(text));
}

[[noreturn]] void fail_stmt(Statement& st) {
  std::string text = mysql_stmt_error(st.stmt);
  fail_conn(*st.conn, std::move(text));
}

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
  // The check: one connection and a ping, without time limit.
  std::string error;
  MYSQL* h = connect(pool().target, error);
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
  release(h, nullptr, false);
  static std::once_flag cleaner;
  std::call_once(cleaner, [] { std::thread(clean_forever).detach(); });
}

}  // namespace

void Open() {
  Target t;
  t.user = web::env("DB_USER");
  t.pass = web::env("DB_PASS");
  t.host = web::env("DB_HOST");
  std::string port = web::env("DB_PORT");
  t.name = web::env("DB_NAME");
  if (!port.empty()) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
    if (ec != std::errc() || end != port.data() + port.size() || t.port > 65535) {
      fatal("invalid port \"" + port + "\" in DB_PORT");
    }
  }
  open_pool(std::move(t));
}

void Init() {
  if (!web::load_env_file(".env")) {
    std::fprintf(stderr, "Failed to load env file\n");
    std::fflush(stderr);
    std::exit(2);
  }
  Open();
}

Conn::Conn(Conn&& o) noexcept
    : handle(std::exchange(o.handle, nullptr)),
      broken(o.broken),
      reused(o.reused),
      cache(std::exchange(o.cache, nullptr)) {}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    release(handle, cache, broken);
    handle = std::exchange(o.handle, nullptr);
    broken = o.broken;
    reused = o.reused;
    cache = std::exchange(o.cache, nullptr);
  }
  return *this;
}

Conn::~Conn() { release(handle, cache, broken); }

Conn acquire() {
  Pool& p = pool();
  std::vector<Idle> stale;
  Conn c;
  {
    std::unique_lock lock(p.mu);
    for (;;) {
      sweep(p, Clock::now(), stale);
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
      p.freed.wait(lock);
    }
  }
  for (const Idle& i : stale) close_link(i.handle, i.cache);
  if (!stale.empty()) p.freed.notify_all();
  if (c.handle != nullptr) {
    // A kept statement runs without a prepare that would find a dead link
    // first: replace a link the server has closed (restart, KILL) now.
    if (!quiet(c.handle)) {
      std::string error;
      if (!reopen(c, error)) fail_conn(c, std::move(error));
    }
    return c;
  }

  std::string error;
  MYSQL* h = connect(p.target, error);
  if (h == nullptr) {
    {
      std::lock_guard lock(p.mu);
      --p.open;
    }
    p.freed.notify_one();
    web::abort_request(error);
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
      if (reopen(conn, error)) continue;
      fail_conn(conn, std::move(error));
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

namespace {

// Links for batches, kept with autocommit off: a batch's writes wait on its
// link for commit() while the next batch already runs on another one.
struct BatchLinks {
  std::mutex mu;
  std::vector<Conn> idle;
};

BatchLinks& batch_links() {
  static BatchLinks* b = new BatchLinks;  // never destroyed: a batch may run at exit
  return *b;
}

Conn take_batch_link() {
  {
    BatchLinks& links = batch_links();
    std::lock_guard lock(links.mu);
    if (!links.idle.empty()) {
      Conn c = std::move(links.idle.back());
      links.idle.pop_back();
      return c;
    }
  }
  Conn c = acquire();
  if (mysql_autocommit(c.handle, 0) != 0) fail_conn(c, mysql_error(c.handle));
  return c;
}

// A link back after its transaction ended; a failed one is closed instead.
void give_back(std::optional<Conn>& c) {
  if (c && !c->broken) {
    BatchLinks& links = batch_links();
    std::lock_guard lock(links.mu);
    if (links.idle.size() < 4) links.idle.push_back(std::move(*c));
  }
  c.reset();
}

}  // namespace

Uncommitted::Uncommitted(Uncommitted&& o) noexcept : conn(std::move(o.conn)), affected(o.affected) {
  o.conn.reset();
}

Uncommitted::~Uncommitted() {
  if (!conn) return;
  if (mysql_rollback(conn->handle) != 0) conn->broken = true;
  give_back(conn);
}

Uncommitted exec_many(std::string_view sql, const std::vector<std::vector<Param>>& rows) {
  Uncommitted out;
  if (rows.empty()) return out;
  out.conn.emplace(take_batch_link());
  Conn& c = *out.conn;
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
  // The server keeps the executions before a failing one unless they share
  // a transaction (autocommit is off on this link): `out` rolls back.
  if (mysql_stmt_execute(st.stmt) != 0) fail_stmt(st);
  out.affected = mysql_stmt_affected_rows(st.stmt);
  return out;
}

void commit(Uncommitted& done) {
  if (!done.conn) return;
  if (mysql_commit(done.conn->handle) != 0) {
    // Closing the link rolls back whatever the failed commit left.
    fail_conn(*done.conn, mysql_error(done.conn->handle));
  }
  give_back(done.conn);
}

const std::string& text(const Row& row, std::size_t col) {
  if (col >= row.size()) {
    web::abort_request("sql: column index " + std::to_string(col) + " out of range");
  }
  if (!row[col]) {
    web::abort_request("sql: Scan error on column index " + std::to_string(col) +
                       ": converting NULL to string is unsupported");
  }
  return *row[col];
}

std::int64_t integer(const Row& row, std::size_t col) {
  if (col >= row.size()) {
    web::abort_request("sql: column index " + std::to_string(col) + " out of range");
  }
  if (!row[col]) {
    web::abort_request("sql: Scan error on column index " + std::to_string(col) +
                       ": converting NULL to int64 is unsupported");
  }
  const std::string& s = *row[col];
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    web::abort_request("sql: Scan error on column index " + std::to_string(col) +
                       ": converting driver.Value type []uint8 (\"" + s +
                       "\") to a int64: invalid syntax");
  }
  return v;
}

}  // namespace db
