#include "controllers/login-limit.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "base/log.hpp"
#include "entities/access-rules.hpp"
#include "entities/cache-keys.hpp"
#include "helpers/jwt_signing.hpp"
#include "store/redis.hpp"

namespace controllers {
namespace {

using Clock = std::chrono::steady_clock;

// A typed user name may hold anything, a password typed in the wrong field
// included: the store gets a keyed digest of it, never the text. A digest
// the library could not make would put every name under one key: the
// request ends (a library's fault).
std::string name_digest(std::string_view key, std::string_view username) {
  std::array<unsigned char, 32> mac{};
  const std::string input = "sign-in name\n" + entities::ComparableName(username);
  if (!helpers::HmacSha256(key, input, mac)) {
    base::abort_request("sign-in limits: the user name's digest could not be made");
  }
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

std::variant<LoginLimit::Reservation, std::chrono::seconds> LoginLimit::Reserve(
    Attempt attempt) const {
  const std::array<std::string, 2> keys{attempt.name_key, attempt.address_key};
  const std::array<std::uint64_t, 2> limits{settings_.name_failures, settings_.address_failures};
  const auto reserved = redis::ReserveCounts(cache_, keys, limits, settings_.window);
  if (!reserved) {
    store_silent();
    return Reservation(*this, std::move(attempt), false);
  }
  if (reserved->taken) return Reservation(*this, std::move(attempt), true);
  // Rounded up: a client that waits as long as it is told finds the window over.
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(reserved->wait));
}

LoginLimit::Reservation::Reservation(const LoginLimit& limit, Attempt attempt, bool counted)
    : limit_(&limit), attempt_(std::move(attempt)), counted_(counted) {}

LoginLimit::Reservation::Reservation(Reservation&& o) noexcept
    : limit_(o.limit_),
      attempt_(std::move(o.attempt_)),
      counted_(o.counted_),
      open_(std::exchange(o.open_, false)) {}

LoginLimit::Reservation::~Reservation() {
  if (!open_ || !counted_) return;
  const std::array<std::string, 2> returned{attempt_.name_key, attempt_.address_key};
  if (!redis::ReturnCounts(limit_->cache_, {}, returned)) limit_->store_silent();
}

void LoginLimit::Reservation::Failed() { open_ = false; }

void LoginLimit::Reservation::Succeeded() {
  open_ = false;
  // The name's count ends even when the store missed the reservation, as a
  // right password always ended it.
  const std::array<std::string, 1> ended{attempt_.name_key};
  const std::array<std::string, 1> returned{attempt_.address_key};
  const auto given =
      counted_ ? std::span<const std::string>(returned) : std::span<const std::string>();
  if (!redis::ReturnCounts(limit_->cache_, ended, given)) limit_->store_silent();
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
