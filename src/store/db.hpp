// The MariaDB/MySQL connection pool and a small statement helper: prepare,
// bind, run, read rows as text, count affected rows. Every value is a bound
// parameter. Every operation names the pool it uses (a store's,
// store/runtime.hpp) and gives its outcome as a value (store/outcome.hpp): a
// failure is a store::Fault with the client's error text, refused (the
// server refused the statement) or broken/timed_out (the database out of
// reach); once the pool is closing, borrowing fails with "sql: database is
// closed".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/outcome.hpp"

// The client library's own handle types (same typedefs as <mysql.h>).
typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace db {

// Where the database is and how long a request may wait on it; read once, at
// start (store::ReadSettings).
struct Settings {
  // `host` and `port`: the first node's.
  std::string user, pass, host, name;
  unsigned port = 0;
  // Every node, in the order they are tried (DB_HOST may list several, as the
  // nodes of a Galera cluster): one alone is the usual single server.
  struct Node {
    std::string host;
    unsigned port = 0;
  };
  std::vector<Node> nodes;
  // Time limits in seconds: a frozen or unreachable server costs a request
  // this long, never more.
  unsigned connect_timeout = 3, read_timeout = 5, write_timeout = 5;
  std::chrono::seconds pool_wait{5};
};

// A store's pool of links (store::Runtime owns it).
struct Pool;

// The prepared statements a link keeps between borrowings (one-shot forms).
struct StmtCache;

// A bound value: text or a 64-bit integer.
using Param = std::variant<std::string_view, std::int64_t>;

// A row: each column as text; NULL is nullopt.
using Row = std::vector<std::optional<std::string>>;

// A connection borrowed from the pool; handed back when destroyed. A
// connection that failed is closed instead, and so is one left in a state the
// pool does not hand out (autocommit off, a transaction open) that cannot be
// undone.
struct Conn {
  Pool* pool = nullptr;  // where it goes back
  MYSQL* handle = nullptr;
  bool broken = false;
  // The client's error number of the failure that broke it (0: none known).
  unsigned error = 0;
  // Taken from the idle list and not used yet: a dead link found by its first
  // statement may be replaced by a fresh one without losing any session state.
  bool reused = false;
  // Statements kept on this link; closed with it.
  StmtCache* cache = nullptr;
  Conn() = default;
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();
};

// Waits up to the pool wait for a free connection when 100 are in use, then
// fails (timed_out). The pool keeps up to 10 idle links, each for 5 min idle
// and 1 h in all.
store::Result<Conn> acquire(Pool& pool);

// A prepared statement on a borrowed connection, released when destroyed.
struct Statement {
  Conn* conn = nullptr;
  MYSQL_STMT* stmt = nullptr;
  bool kept = false;  // belongs to the link's cache: not closed when destroyed
  Statement() = default;
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();
};

// A statement that fails breaks its link (it is closed, never handed out
// again).
store::Result<Statement> prepare(Conn& conn, std::string_view sql);
// The link's kept statement for this text, prepared on its first use there
// (up to a bound per link; past it, prepared and closed each time).
store::Result<Statement> prepare_kept(Conn& conn, std::string_view sql);

// Outcome of a write: the affected-row count, or that a unique key refused it.
struct Written {
  std::uint64_t affected = 0;
  bool duplicate = false;  // refused by a unique key (ER_DUP_ENTRY)
  std::uint64_t insert_id = 0;
};

// Runs a prepared write; a duplicate key is a Written, any other failure a
// Fault.
store::Result<Written> run(Statement& st, const std::vector<Param>& params);
// Runs a prepared read and returns every row (none: absent).
store::Result<std::vector<Row>> fetch(Statement& st, const std::vector<Param>& params);

// One-shot forms: borrow, run, release. The statement is prepared once per
// link and kept with it (up to a bound), so a repeat costs one round trip.
store::Result<std::vector<Row>> query(Pool& pool, std::string_view sql,
                                      const std::vector<Param>& params = {});
store::Result<Written> exec(Pool& pool, std::string_view sql,
                            const std::vector<Param>& params = {});
// The same on a borrowed link (inside its transaction, if one is open).
store::Result<std::vector<Row>> query(Conn& conn, std::string_view sql,
                                      const std::vector<Param>& params = {});
store::Result<Written> exec(Conn& conn, std::string_view sql,
                            const std::vector<Param>& params = {});

// Runs `sql`, statements separated by ";" (a schema change, say), one after
// another on the link, outside any transaction of its own; the first failure
// stops it (what ran before stays: a DDL statement commits by itself) and
// closes the link.
store::Result<store::Done> run_script(Conn& conn, std::string_view sql);

// Writes done and not committed yet, inside a transaction on a link of their
// own; rolled back when dropped without commit(). At most four are open at a
// time; the link goes back to the pool once the transaction has ended.
struct Uncommitted {
  std::optional<Conn> conn;
  std::uint64_t affected = 0;  // rows of all executions together
  bool slot = false;           // holds one of the places for open batches
  Pool* pool = nullptr;        // whose place and link it holds
  Uncommitted() = default;
  Uncommitted(Uncommitted&&) noexcept;
  Uncommitted& operator=(Uncommitted&&) = delete;
  Uncommitted(const Uncommitted&) = delete;
  Uncommitted& operator=(const Uncommitted&) = delete;
  ~Uncommitted();
};

// One execution of the statement for each row of values, all sent in one
// round trip (the client's array binding) inside one transaction, left open
// for commit(). Every row holds the same kinds of value in the same places.
// A refusal of any one execution undoes them all (a refused Fault); so does
// a store out of reach, or no free place for a batch within the pool wait.
store::Result<Uncommitted> exec_many(Pool& pool, std::string_view sql,
                                     const std::vector<std::vector<Param>>& rows);
// Commits them; on failure nothing of them is kept.
store::Result<store::Done> commit(Uncommitted& done);

// How a transaction's plain reads see the rows.
enum class Reads {
  // The latest committed rows at each statement (READ COMMITTED), for writers
  // that order themselves with a lock of their own.
  Latest,
  // One consistent snapshot for the whole transaction, which writes nothing
  // (REPEATABLE READ, WITH CONSISTENT SNAPSHOT, READ ONLY).
  Snapshot,
};

// A transaction on a borrowed link: begun by Begin, rolled back when dropped
// without commit(); statements on the link run inside it meanwhile. Its first
// statement is a kept one, so a link that died while idle is replaced before
// the transaction begins. A writing one that the server ended under its client
// (a Galera node's abort for a conflicting replicated change) keeps nothing:
// commit() refuses it like a refusal at certification, so it may run again.
class Transaction {
 public:
  static store::Result<Transaction> Begin(Conn& conn, Reads reads);
  ~Transaction();
  Transaction(Transaction&& o) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // On failure nothing of it is kept.
  store::Result<store::Done> commit();

 private:
  explicit Transaction(Conn& conn) : conn_(&conn) {}
  Conn* conn_;
  bool writer_ = false;
  bool open_ = false;
};

// A refusal that left nothing done and may go through if run again: a
// transaction refused at certification (1213, a deadlock to the client), or
// a node that is not ready (1047, a Galera node syncing or cut off from its
// cluster). Only a whole transaction (or a single statement outside one) may
// be run again on it: its statements ran against rows that have changed since.
bool certification_refused(const store::Fault& fault);
constexpr int kCertificationTries = 4;

// Runs `once` (a whole transaction, begun on a link of its own each time) again
// while it fails with such a refusal, up to kCertificationTries times in all.
// `once` must do nothing outside the database before it commits.
template <class Once>
auto retried(Once&& once) {
  auto outcome = once();
  for (int tried = 1;
       tried < kCertificationTries && !outcome.ok() && certification_refused(outcome.fault());
       ++tried) {
    outcome = once();
  }
  return outcome;
}

// The node the pool's links go to now, as "host:port"; empty when the
// settings name one server only.
std::string node_in_use(Pool& pool);

// A ping on a borrowed link: the database answers, within the pool wait and
// the link's time limits.
store::Result<store::Done> ping(Pool& pool);

// What the pool holds now, and how often borrowers waited, for monitoring.
struct PoolFigures {
  std::uint64_t open = 0;           // links open (in use or idle)
  std::uint64_t in_use = 0;         // links lent out now
  std::uint64_t waits = 0;          // borrowings that waited for a free link, since start
  std::uint64_t waits_gave_up = 0;  // of those, the ones that got none within the pool wait
};
PoolFigures figures(Pool& pool);

// Column readers of rows the schema shapes. A NULL read as text, or a text
// that is not a whole number read as an integer, ends the request like a
// failed scan (base::Abort): such a row breaks the schema, not the store.
const std::string& text(const Row& row, std::size_t col);
std::int64_t integer(const Row& row, std::size_t col);

}  // namespace db
