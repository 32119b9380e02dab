/*
 * Decides who may read the metrics from two settings read at start. ReadMetricsSettings fills the
 * settings or returns the text of a refusal, and MetricsGuard turns them into a guard that tries
 * the loopback rule first and the bearer token second. Either one is enough; a request that passes
 * neither ends in a thrown 404, so the guard never returns false.
 */
#include "middleware/metrics-gate.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace middleware {
namespace {

constexpr std::size_t kLeastToken = 16;
constexpr std::size_t kMostToken = 256;

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest_of(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

bool loopback(std::string_view address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

}  // namespace

std::string ReadMetricsSettings(MetricsSettings& out) {
  out = MetricsSettings{};
  const char* mode = std::getenv("VEXO4D_METRICS");
  const std::string_view m = mode == nullptr ? "" : mode;
  if (m == "local") {
    out.local = true;
  } else if (!m.empty()) {
    return "VEXO4D_METRICS must be local or unset: \"" + std::string(m) + "\"";
  }
  const char* token = std::getenv("VEXO4D_METRICS_TOKEN");
  const std::string_view t = token == nullptr ? "" : token;
  if (t.empty()) return {};
  bool visible = true;
  for (const char ch : t) {
    // Only 0x21 to 0x7e pass, so spaces, control bytes and every byte of a letter beyond ASCII are
    // refused.
    if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7f) {
      visible = false;
    }
  }
  if (!visible || t.size() < kLeastToken || t.size() > kMostToken) {
    return "VEXO4D_METRICS_TOKEN must be " + std::to_string(kLeastToken) + " to " +
           std::to_string(kMostToken) + " visible characters without spaces (it has " +
           std::to_string(t.size()) + ")";
  }
  out.token = std::string(t);
  return {};
}

web::Guard MetricsGuard(const MetricsSettings& settings, const Access& access) {
  // The token's digest, so that every comparison takes the same time
  // whatever its length and the length of what is sent.
  const auto wanted = digest_of(settings.token);
  // Captures `settings` and `access` by reference, so both must outlive the guard; the digest is
  // copied in.
  return [&settings, &access, wanted](web::Context& c) {
    if (settings.local && loopback(access.ClientAddress(c))) return true;
    if (!settings.token.empty()) {
      const std::string_view header = c.header("Authorization");
      constexpr std::string_view kBearer = "Bearer ";
      // The scheme matches in any letter case, and at least one character must follow its space.
      if (header.size() > kBearer.size() &&
          base::iequals(header.substr(0, kBearer.size()), kBearer)) {
        const auto sent = digest_of(header.substr(kBearer.size()));
        if (CRYPTO_memcmp(sent.data(), wanted.data(), wanted.size()) == 0) return true;
      }
    }
    throw web::not_found(c);
  };
}

}  // namespace middleware
