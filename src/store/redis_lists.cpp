// Lists filled from the database: their generations, the fill that stores
// only while its generation holds, the deletion that renews it, and the
// reset of every list when the store may hold older data than before.
#include <hiredis.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "store/redis_internal.hpp"

namespace redis {
namespace {

// KEYS: the keys to delete, then the generation keys to renew; ARGV[1]: the
// count of keys to delete, ARGV[2]: the new generation. One script, so no
// command of another client falls between a deletion and its renewal.
constexpr std::string_view kDropScript = R"(local n = tonumber(ARGV[1])
for i = n + 1, #KEYS do redis.call('SET', KEYS[i], ARGV[2]) end
if n == 0 then return 0 end
return redis.call('DEL', unpack(KEYS, 1, n)))";

// KEYS[1]: the list, KEYS[2]: its generation key; ARGV: the text, the
// generation the fill began with, the expiry in seconds (0: none). 1 when
// stored.
constexpr std::string_view kFillScript =
    R"(if (redis.call('GET', KEYS[2]) or '') ~= ARGV[2] then return 0 end
if ARGV[3] == '0' then redis.call('SET', KEYS[1], ARGV[1])
else redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[3]) end
return 1)";

// A generation that no store holds: a fill that could not read its
// generation still sends its script (a store that is down fails the request
// as a failed SET does) but never stores. Real generations hold no '!'.
constexpr std::string_view kNoGeneration = "!unknown";

// Generations are read whole up to this length; longer values never match.
constexpr std::string_view kGenerationReadEnd = "63";

// The store that the settings `t` name, as a log line shows it.
// The link's own address: with Sentinels, the primary of the moment.
std::string store_name(const redisContext* c) {
  return std::string(c->tcp.host != nullptr ? c->tcp.host : "") + ':' + std::to_string(c->tcp.port);
}

// The value of "run_id:" in an INFO reply; empty when there is none.
std::string run_id_of(std::string_view info) {
  constexpr std::string_view kField = "run_id:";
  const auto at = info.find(kField);
  if (at == std::string_view::npos) return {};
  const auto from = at + kField.size();
  const auto end = info.find_first_of("\r\n", from);
  return std::string(info.substr(from, end == std::string_view::npos ? end : end - from));
}

}  // namespace

void note_refusal(base::EveryMinute& tally, std::string_view what, std::string_view key,
                  std::string_view text) {
  const auto count = tally.Note();
  if (!count) return;
  base::log_line("Redis refused " + std::string(what) + " (" + std::to_string(*count) +
                 " time(s) since the last such line, the latest of " + std::string(key) +
                 "): " + std::string(text));
}

Generations::Generations()
    : stamp_([] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
      }()) {}

std::string Generations::next() {
  char text[40];
  std::snprintf(text, sizeof text, "%016llx-%llx", static_cast<unsigned long long>(stamp_),
                static_cast<unsigned long long>(count_.fetch_add(1) + 1));
  return text;
}

std::optional<long long> drop_on(Cache& cache, redisContext* c, Failure& f,
                                 const std::vector<std::string>& keys,
                                 const std::vector<std::string>& generations) {
  std::vector<std::string> words{"EVAL", std::string(kDropScript),
                                 std::to_string(keys.size() + generations.size())};
  words.insert(words.end(), keys.begin(), keys.end());
  words.insert(words.end(), generations.begin(), generations.end());
  words.push_back(std::to_string(keys.size()));
  words.push_back(cache.generations.next());
  Reply r = command_argv(c, f, words);
  if (!r) return std::nullopt;
  if (r->type != REDIS_REPLY_INTEGER) {
    f = {r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "unexpected reply", true};
    return std::nullopt;
  }
  return r->integer;
}

bool check_identity(Cache& cache, redisContext* c, Failure& f) {
  const auto& lists = cache.lists;
  Pool& p = cache.links;
  // A store that refuses INFO (a renamed command) is known by its losses only.
  std::string run_id;
  {
    Reply info = command_on(c, f, "INFO server");
    if (!info) return false;
    if (info->type == REDIS_REPLY_STRING) {
      run_id = run_id_of(std::string_view(info->str, info->len));
    }
  }
  // Held through the reset: a link opened meanwhile waits here, and then
  // finds the store seen.
  std::lock_guard lock(p.identity_mu);
  Pool::Seen& seen = p.seen;
  const bool other_store = !seen.run_id.empty() && !run_id.empty() && run_id != seen.run_id;
  if ((other_store || seen.lost) && !lists.empty()) {
    std::vector<std::string> keys, generations;
    for (const auto& [key, generation] : lists) {
      keys.push_back(key);
      generations.push_back(generation);
    }
    const auto removed = drop_on(cache, c, f, keys, generations);
    if (!removed) return false;
    for (const auto& key : keys) forget(cache, key);
    base::log_line("Redis lists reset: the store at " + store_name(c) +
                   (other_store ? " restarted" : " is back after a failure") + "; " +
                   std::to_string(*removed) + " removed");
  }
  if (!run_id.empty()) seen.run_id = std::move(run_id);
  seen.lost = false;
  return true;
}

std::optional<std::string> GetGeneration(Cache& cache, std::string_view generation_key) {
  // A deletion kept for a redo renews a generation: before it went through,
  // the generation read would be the one from before the save.
  if (!redo_deletions(cache)) return std::nullopt;
  Failure f;
  Reply r;
  with_link(cache, f, [&](redisContext* c) {
    r = command_on(c, f, "GETRANGE %b 0 %b", generation_key.data(), generation_key.size(),
                   kGenerationReadEnd.data(), kGenerationReadEnd.size());
    return r != nullptr;
  });
  if (!r || r->type != REDIS_REPLY_STRING) return std::nullopt;
  return std::string(r->str, r->len);
}

store::Result<bool> SetRedisIfCurrent(Cache& cache, ListKeys list, std::string_view json,
                                      std::chrono::seconds expire,
                                      const std::optional<std::string>& generation) {
  // As for the generation's read: a kept renewal goes first, else the old
  // generation would still match.
  const bool redone = redo_deletions(cache);
  const std::string expected = redone && generation ? *generation : std::string(kNoGeneration);
  const std::string ex = std::to_string(expire.count() > 0 ? expire.count() : 0);
  forget(cache, list.key);
  Failure f;
  Reply r;
  with_link(cache, f, [&](redisContext* c) {
    r = command_on(c, f, "EVAL %b 2 %b %b %b %b %b", kFillScript.data(), kFillScript.size(),
                   list.key.data(), list.key.size(), list.generation.data(), list.generation.size(),
                   json.data(), json.size(), expected.data(), expected.size(), ex.data(),
                   ex.size());
    return r != nullptr;
  });
  forget(cache, list.key);
  if (!r) return fault_of(f);
  // The store answered but refused (a user without the commands the script
  // runs, a store out of memory): nothing was stored, which the fill's
  // caller handles as a fill held back.
  if (r->type == REDIS_REPLY_ERROR) {
    note_refusal(cache.refused_fills, "a list's fill, not stored", list.key,
                 std::string_view(r->str, r->len));
    return false;
  }
  return r->type == REDIS_REPLY_INTEGER && r->integer == 1;
}

std::int64_t DeleteList(Cache& cache, ListKeys list) {
  const std::vector<std::string> keys{std::string(list.key)};
  const std::vector<std::string> generations{std::string(list.generation)};
  forget(cache, list.key);
  Failure f;
  std::optional<long long> removed;
  with_link(cache, f, [&](redisContext* c) {
    removed = drop_on(cache, c, f, keys, generations);
    return removed.has_value() || f.final;
  });
  // An error reply (a store still loading its data) left the key and its
  // generation in place just as no reply did.
  if (!removed) keep_deletion(cache, list.key, list.generation, f.text);
  forget(cache, list.key);
  return removed.value_or(0);
}

}  // namespace redis
