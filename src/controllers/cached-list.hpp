// One policy for every cached list reply: the hit from the store or its
// local copy, the fill after a miss with the list's expiry, and the deletion
// after a save, guarded against a fill that read the database before the save.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "store/redis.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

struct CachedList {
  std::string_view key;      // the store key of the list reply
  std::string_view log_hit;  // the line logged on a hit
  // The whole map reply of a hit, with an empty "time", from the cached text.
  std::function<std::string(const std::string& cached_text)> build;
  std::chrono::seconds expiry{0};     // 0: kept until a save deletes it
  std::string_view log_delete;        // logged before the count of a save's deletion
  std::string_view log_delete_again;  // the same for the delayed second deletion
  // A further key a save deletes (a copy of the list kept by another reader),
  // with its line; none when empty.
  std::string_view other_key{};
  std::string_view log_delete_other{};
  // True when a list read from the database since then must not be stored.
  std::function<bool(std::chrono::steady_clock::time_point read_start)> hold{};
};

// When `cached` holds the list: the hit's reply (built once per distinct
// cached text, then reused), the hit logged, the time since `start`; true.
// Otherwise nothing is written and false comes back.
bool ReplyCacheHit(web::Context& c, const CachedList& list, const redis::SharedCached& cached,
                   std::chrono::steady_clock::time_point start);

// A list route's local answer: a handler answering with ReplyCacheHit when the
// local copy of the list's text holds it, else none.
void ListLocal(CachedList list, web::Done done);

// Stores the text of a list reply read from the database since `read_start`
// (the cache read of the miss), unless the list holds it back.
void StoreList(const CachedList& list, std::string_view text,
               std::chrono::steady_clock::time_point read_start);

// After a save: deletes the list's keys, each with its line, and deletes the
// list key again shortly after.
void ClearList(const CachedList& list);

// The delayed second deletions of the saves, run by a thread of their own.
// The app's owner holds the one in use; ending it deletes what is still
// pending at once and joins the thread.
struct SecondDeletions {
  struct Pending {
    std::chrono::steady_clock::time_point when;
    std::string_view key;
    std::string_view log_line;
  };
  std::mutex m;
  std::condition_variable cv;
  std::deque<Pending> queue;  // deadline order
  bool stopping = false;
  std::thread thread;  // last: started once the rest is built

  SecondDeletions();
  ~SecondDeletions();
  SecondDeletions(const SecondDeletions&) = delete;
  SecondDeletions& operator=(const SecondDeletions&) = delete;
};
// The live app owner's (routers/runtime); std::logic_error when none lives.
SecondDeletions& OwnedSecondDeletions();

// Deletes the list's keys without a line or a second deletion: for a change
// that follows with ClearList once it has ended.
void DropList(const CachedList& list);

}  // namespace controllers
