// What the three list routes share: the reply of a cache hit, and the first
// try that answers from the local copy of the cached text without leaving
// the I/O thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "helpers/redis.hpp"
#include "web/app.hpp"
#include "web/context.hpp"

namespace controllers {

struct CachedList {
  std::string_view key;      // the store key of the list reply
  std::string_view log_hit;  // the line logged on a hit
  // The whole map reply of a hit, with an empty "time", from the cached text.
  std::function<std::string(const std::string& cached_text)> build;
};

// When `cached` holds the list: the hit's reply (built once per distinct
// cached text, then reused), the hit logged, the time since `start`; true.
// Otherwise nothing is written and false comes back.
bool ReplyCacheHit(web::Context& c, const CachedList& list, const helpers::SharedCached& cached,
                   std::chrono::steady_clock::time_point start);

// A list route's first try: a handler answering with ReplyCacheHit when the
// local copy of the list's text holds it, else none.
void FromLocalCopy(CachedList list, web::Done done);

}  // namespace controllers
