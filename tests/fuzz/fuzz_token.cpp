// The token guard and the reading of the caller's name: an Authorization
// header as sent, or a token built from a fuzzed header and claims and signed
// with the right key, so the checks behind the signature are reached too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helpers/jwt_generator.hpp"
#include "middleware/middleware.hpp"
#include "web/context.hpp"

namespace {

constexpr std::string_view kKey = "fuzz-signing-key";

std::string signed_token(std::string_view header, std::string_view claims) {
  std::string token = helpers::Base64UrlEncode(header) + "." + helpers::Base64UrlEncode(claims);
  std::array<unsigned char, 32> mac{};
  if (!helpers::HmacSha256(kKey, token, mac)) std::abort();
  token += ".";
  token += helpers::Base64UrlEncode(
      std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return token;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const helpers::TokenSettings settings{.key = std::string(kKey), .expire_minutes = 0};
  static const web::Guard guard = middleware::JWTProtected(settings);
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  web::Context c;
  c.method = "POST";
  if (data[0] & 1) {
    // Header JSON, a line feed, claims JSON.
    const std::size_t eol = input.find('\n');
    const std::string_view header = input.substr(0, eol);
    const std::string_view claims =
        eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    c.headers.emplace_back("Authorization", "Bearer " + signed_token(header, claims));
  } else {
    c.headers.emplace_back("Authorization", std::string(input));
  }
  if (!guard(c)) return 0;
  try {
    middleware::CallerName(c, configs::BuiltinKeymap());
  } catch (const base::Abort&) {
  }
  return 0;
}
