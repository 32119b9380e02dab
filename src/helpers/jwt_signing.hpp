// The token's encoding and signature: base64url without padding and
// HMAC-SHA256, the building blocks of jwt_generator (exposed for tests).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace helpers {

std::string Base64UrlEncode(std::string_view bytes);
// nullopt on a byte outside the base64url alphabet, padding, or an
// impossible length; `error` then says where.
std::optional<std::string> Base64UrlDecode(std::string_view text, std::string* error = nullptr);
// HMAC-SHA256 with a context kept per thread. False when the library fails.
bool HmacSha256(std::string_view key, std::string_view data, std::array<unsigned char, 32>& out);

}  // namespace helpers
