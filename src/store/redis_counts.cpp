// Counters that end by themselves: a reservation that reads every counter
// and adds to all of them or to none, and the giving back, in one script
// each, so that parallel requests never pass a limit between a read and an
// add.
#include <hiredis.h>

#include <string>
#include <vector>

#include "store/redis_internal.hpp"

namespace redis {
namespace {

// KEYS: the counters; ARGV: each counter's limit, in KEYS' order, then the
// window in milliseconds. A counter without an expiry (its first count) gets
// one, so none outlives its window. Returns {1, 0} when taken, else
// {0, longest milliseconds left of a counter at its limit}.
constexpr std::string_view kReserveScript = R"(local wait, over = 0, false
for i = 1, #KEYS do
  if (tonumber(redis.call('GET', KEYS[i]) or '0') or 0) >= tonumber(ARGV[i]) then
    over = true
    local left = redis.call('PTTL', KEYS[i])
    if left > wait then wait = left end
  end
end
if over then return {0, wait} end
local window = ARGV[#KEYS + 1]
for i = 1, #KEYS do
  redis.call('INCR', KEYS[i])
  if redis.call('PTTL', KEYS[i]) < 0 then redis.call('PEXPIRE', KEYS[i], window) end
end
return {1, 0})";

// KEYS: the counters that end, then those that give one back; ARGV[1]: how
// many end. DECR keeps a counter's expiry; an absent one stays absent.
constexpr std::string_view kReturnScript = R"(local ended = tonumber(ARGV[1])
for i = 1, #KEYS do
  if i <= ended then
    redis.call('DEL', KEYS[i])
  elseif (tonumber(redis.call('GET', KEYS[i]) or '0') or 0) > 0 then
    redis.call('DECR', KEYS[i])
  end
end
return #KEYS)";

Reply eval(Cache& cache, const std::vector<std::string>& words) {
  Failure f;
  Reply r;
  with_link(cache, f, [&](redisContext* c) {
    r = command_argv(c, f, words);
    return r != nullptr;
  });
  return r;
}

}  // namespace

std::optional<Reserved> ReserveCounts(Cache& cache, std::span<const std::string> keys,
                                      std::span<const std::uint64_t> limits,
                                      std::chrono::milliseconds window) {
  if (limits.size() != keys.size()) return std::nullopt;
  std::vector<std::string> words{"EVAL", std::string(kReserveScript), std::to_string(keys.size())};
  words.insert(words.end(), keys.begin(), keys.end());
  for (const std::uint64_t limit : limits) words.push_back(std::to_string(limit));
  words.push_back(std::to_string(window.count()));
  const Reply r = eval(cache, words);
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return std::nullopt;
  const redisReply* taken = r->element[0];
  const redisReply* wait = r->element[1];
  if (taken->type != REDIS_REPLY_INTEGER || wait->type != REDIS_REPLY_INTEGER) {
    return std::nullopt;
  }
  return Reserved{taken->integer == 1,
                  std::chrono::milliseconds(wait->integer > 0 ? wait->integer : 0)};
}

bool ReturnCounts(Cache& cache, std::span<const std::string> ended,
                  std::span<const std::string> returned) {
  std::vector<std::string> words{"EVAL", std::string(kReturnScript),
                                 std::to_string(ended.size() + returned.size())};
  words.insert(words.end(), ended.begin(), ended.end());
  words.insert(words.end(), returned.begin(), returned.end());
  words.push_back(std::to_string(ended.size()));
  const Reply r = eval(cache, words);
  return r && r->type == REDIS_REPLY_INTEGER;
}

}  // namespace redis
