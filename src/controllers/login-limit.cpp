#include "controllers/login-limit.hpp"

#include <array>
#include <vector>

#include "base/log.hpp"
#include "entities/access-rules.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/jwt_signing.hpp"
#include "store/redis.hpp"

namespace controllers {
namespace {

using Clock = std::chrono::steady_clock;

// A typed user name may hold anything, a password typed in the wrong field
// included: the store gets a keyed digest of it, never the text.
std::string name_digest(std::string_view key, std::string_view username) {
  std::array<unsigned char, 32> mac{};
  const std::string input = "sign-in name\n" + entities::ComparableName(username);
  helpers::HmacSha256(key, input, mac);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 0xF]);
  }
  return out;
}

}  // namespace

LoginLimit::LoginLimit(const middleware::AccessSettings& settings, redis::Cache& cache)
    : settings_(settings), cache_(cache) {}

LoginLimit::Attempt LoginLimit::For(std::string_view username, std::string_view address) const {
  return {
      std::string(entities::kLoginFailuresByName) + name_digest(settings_.signing_key, username),
      std::string(entities::kLoginFailuresByAddress) + std::string(address)};
}

std::optional<std::chrono::seconds> LoginLimit::Refused(const Attempt& a) const {
  const std::array<std::string, 2> keys{a.name_key, a.address_key};
  const auto counts = redis::GetCounts(cache_, keys);
  if (!counts) {
    store_silent();
    return std::nullopt;
  }
  std::chrono::milliseconds wait{0};
  const std::array<std::uint64_t, 2> limits{settings_.name_failures, settings_.address_failures};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& count = (*counts)[i];
    if (count.value >= static_cast<std::int64_t>(limits[i])) wait = std::max(wait, count.left);
  }
  const bool over = (*counts)[0].value >= static_cast<std::int64_t>(limits[0]) ||
                    (*counts)[1].value >= static_cast<std::int64_t>(limits[1]);
  if (!over) return std::nullopt;
  // Rounded up: a client that waits as long as it is told finds the window over.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(wait));
}

void LoginLimit::Failed(const Attempt& a) const {
  const std::array<std::string, 2> keys{a.name_key, a.address_key};
  if (!redis::AddCounts(cache_, keys, settings_.window)) store_silent();
}

void LoginLimit::Succeeded(const Attempt& a) const {
  if (!redis::EndCount(cache_, a.name_key)) store_silent();
}

void LoginLimit::store_silent() const {
  unchecked_.fetch_add(1);
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = last_line_.load();
  const std::int64_t minute =
      std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  if (last != -1 && now - last < minute) return;
  if (!last_line_.compare_exchange_strong(last, now)) return;
  base::log_line("sign-in limits not applied: the cache store did not answer (" +
                 std::to_string(unchecked_.exchange(0)) + " time(s) since the last such line)");
}

}  // namespace controllers
