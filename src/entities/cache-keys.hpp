// The cache store's keys: the four list replies this server fills, and the
// two public list keys it only deletes (the public result service fills them).
#pragma once

#include <string_view>

namespace entities {

inline constexpr std::string_view kKeyListAdmin = "LISTADMIN_VEXO4D_BACKEND";
inline constexpr std::string_view kKeyListAdminRule = "LISTADMINRULE_VEXO4D_BACKEND";
inline constexpr std::string_view kKeyListDay = "LISTVEXODAY_VEXO4D";
inline constexpr std::string_view kKeyPublicDay = "VEXO4D_LISTVEXODAY_API";
inline constexpr std::string_view kKeyListNight = "LISTVEXONIGHT_VEXO4D";
inline constexpr std::string_view kKeyPublicNight = "VEXO4D_LISTVEXONIGHT_API";

}  // namespace entities
