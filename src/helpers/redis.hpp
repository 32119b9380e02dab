// The cache store: four list replies kept ready-made in Redis, and the two
// public list keys this server only deletes. Settings (DB_REDIS_HOST,
// DB_REDIS_PASSWORD, DB_REDIS_NAME) are read anew at every operation; open
// connections are kept in a small pool per settings value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace helpers {

// Key catalogue.
inline constexpr std::string_view kKeyListAdmin = "LISTADMIN_VEXO4D_BACKEND";
inline constexpr std::string_view kKeyListAdminRule = "LISTADMINRULE_VEXO4D_BACKEND";
inline constexpr std::string_view kKeyListDay = "LISTVEXODAY_VEXO4D";
inline constexpr std::string_view kKeyPublicDay = "VEXO4D_LISTVEXODAY_API";
inline constexpr std::string_view kKeyListNight = "LISTVEXONIGHT_VEXO4D";
inline constexpr std::string_view kKeyPublicNight = "VEXO4D_LISTVEXONIGHT_API";

struct Cached {
  std::string text;
  bool found = false;  // false for a missing key and for a failed read
};

// Stores `json` under `key`; expire 0 means no expiry. A failure aborts the
// request with the store's error text.
void SetRedis(std::string_view key, std::string_view json, std::chrono::seconds expire);
// A failed read is a miss.
Cached GetRedis(std::string_view key);
// Number of keys removed (0 or 1); a failure counts as 0.
std::int64_t DeleteRedis(std::string_view key);

}  // namespace helpers
