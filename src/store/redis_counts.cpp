// Counters that end by themselves: INCR with an expiry set by the first
// count, read with their remaining time, in one script each.
#include <hiredis.h>

#include <string>
#include <vector>

#include "store/redis_internal.hpp"

namespace redis {
namespace {

// KEYS: the counters. For each: its value (0 when absent) and its remaining
// milliseconds.
constexpr std::string_view kReadScript = R"(local out = {}
for i = 1, #KEYS do
  out[#out + 1] = tonumber(redis.call('GET', KEYS[i]) or '0') or 0
  out[#out + 1] = redis.call('PTTL', KEYS[i])
end
return out)";

// KEYS: the counters; ARGV[1]: the window in milliseconds. A counter without
// an expiry (its first count) gets one, so none outlives its window.
constexpr std::string_view kAddScript = R"(for i = 1, #KEYS do
  redis.call('INCR', KEYS[i])
  if redis.call('PTTL', KEYS[i]) < 0 then redis.call('PEXPIRE', KEYS[i], ARGV[1]) end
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

std::vector<std::string> script_words(std::string_view script, std::span<const std::string> keys) {
  std::vector<std::string> words{"EVAL", std::string(script), std::to_string(keys.size())};
  words.insert(words.end(), keys.begin(), keys.end());
  return words;
}

}  // namespace

std::optional<std::vector<Count>> GetCounts(Cache& cache, std::span<const std::string> keys) {
  const Reply r = eval(cache, script_words(kReadScript, keys));
  if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 2 * keys.size()) return std::nullopt;
  std::vector<Count> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const redisReply* value = r->element[2 * i];
    const redisReply* left = r->element[2 * i + 1];
    if (value->type != REDIS_REPLY_INTEGER || left->type != REDIS_REPLY_INTEGER) {
      return std::nullopt;
    }
    out.push_back(
        {value->integer, std::chrono::milliseconds(left->integer > 0 ? left->integer : 0)});
  }
  return out;
}

bool AddCounts(Cache& cache, std::span<const std::string> keys, std::chrono::milliseconds window) {
  auto words = script_words(kAddScript, keys);
  words.push_back(std::to_string(window.count()));
  const Reply r = eval(cache, words);
  return r && r->type == REDIS_REPLY_INTEGER;
}

bool EndCount(Cache& cache, std::string_view key) {
  const Reply r = eval(cache, {"DEL", std::string(key)});
  return r && r->type == REDIS_REPLY_INTEGER;
}

}  // namespace redis
