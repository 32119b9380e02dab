// Shared by the database files of the store (db_*.cpp), never by callers:
// the pool's state, its limits, and the steps on links and statements that
// more than one of those files takes.
#pragma once

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "store/db.hpp"

namespace db {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdle = 10;
constexpr int kMaxOpen = 100;
constexpr auto kMaxIdleTime = std::chrono::seconds(300);
constexpr auto kMaxLifetime = std::chrono::seconds(3600);
// Statements kept per link; texts past this are prepared and closed each time.
constexpr std::size_t kMaxKept = 64;
// Batches whose transaction is open at once (each holds a link meanwhile).
constexpr int kMaxBatches = 4;

struct Idle {
  MYSQL* handle;
  Clock::time_point since;
  StmtCache* cache;
};

// The pool, owned by the store (store::Runtime). `opened` remembers when each
// open connection was made, for the life limit.
struct Pool {
  std::mutex mu;
  std::condition_variable freed;        // a link came free, or the pool closed
  std::condition_variable place_freed;  // a batch place came free, or the pool closed
  std::condition_variable closing;      // the pool closed: the cleaner ends
  Settings target;
  std::vector<Idle> idle;  // most recently returned last
  std::unordered_map<MYSQL*, Clock::time_point> opened;
  // Per node (of target.nodes): until when it is passed over, having not
  // answered or not been ready; the node the last new link went to; each
  // open link's node.
  std::vector<Clock::time_point> passed_over;
  std::size_t used = 0;
  std::unordered_map<MYSQL*, std::size_t> at;
  int open = 0;
  int batches = 0;                  // open batch transactions
  bool closed = true;               // until opened, and again once closed
  std::uint64_t waits = 0;          // borrowings that waited for a free link
  std::uint64_t waits_gave_up = 0;  // and got none in time
  std::thread cleaner;
};

struct StmtCache {
  std::unordered_map<std::string, MYSQL_STMT*> kept;
};

// Opening and closing (db_open.cpp).

// Opens one link with the pool's settings and pings, and starts the cleaner;
// the fault's text on failure.
std::string open_pool(Pool& p);
// Closes the idle links and ends borrowing and the cleaner.
void close_pool(Pool& p);

// Links (db_pool.cpp).

// Opens one link to the node in use, or to the next node that answers (and
// is ready, when there are several), which is then the node in use; on
// failure the last client error text and number.
MYSQL* connect(Pool& p, std::string& error, unsigned& code);
// Closes a link with its kept statements.
void close_link(MYSQL* h, StmtCache* cache);
// Takes every idle link out of the pool (the caller holds the lock).
void take_all_idle(Pool& p, std::vector<Idle>& out);
void close_all(Pool& p, const std::vector<Idle>& links);
// Closes expired idle links even while no request comes, until the pool
// closes (the cleaner thread).
void clean(Pool& p);
// Takes the link back, or closes it (see Conn).
void release(Pool* p, MYSQL* h, StmtCache* cache, bool broken, unsigned error);
// Replaces a dead idle link by a fresh one (keeps its place in the pool).
bool reopen(Conn& c, std::string& error, unsigned& code);
// The store is out of reach, as opposed to refusing one statement.
bool unreachable(unsigned err);
// The link died (server restart, network cut).
bool link_lost(unsigned err);
// What a failure with the client's error number `code` was.
store::Fault fault_of(std::string text, unsigned code);
// Marks the link broken with the client's error number; the failure.
store::Fault fail_conn(Conn& c, std::string text, unsigned code = 0);
store::Fault fail_link(Conn& c);

// Statements (db_statements.cpp).

store::Fault fail_stmt(Statement& st);
// The fault of any statement on a link whose transaction an earlier failure
// ended (deadlock, certification, node not ready); none otherwise.
std::optional<store::Fault> refused_after_failure(const Conn& conn);
// The failure when `given` values do not match the statement's markers.
std::optional<store::Fault> check_param_count(Statement& st, std::size_t given);
// A text value's bytes as the client wants them (never null).
char* text_buffer(std::string_view s);

}  // namespace db
