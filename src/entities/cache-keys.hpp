// The cache store's keys: the four list replies this server fills, each with
// the generation key that every deletion of the list renews (a fill stores
// its text only while the generation it began with still holds), and the two
// public list keys it only deletes (the public result service fills them).
#pragma once

#include <array>
#include <string_view>

#include "store/redis.hpp"

namespace entities {

inline constexpr std::string_view kKeyListAdmin = "LISTADMIN_VEXO4D_BACKEND";
inline constexpr std::string_view kKeyListAdminRule = "LISTADMINRULE_VEXO4D_BACKEND";
inline constexpr std::string_view kKeyListDay = "LISTVEXODAY_VEXO4D";
inline constexpr std::string_view kKeyPublicDay = "VEXO4D_LISTVEXODAY_API";
inline constexpr std::string_view kKeyListNight = "LISTVEXONIGHT_VEXO4D";
inline constexpr std::string_view kKeyPublicNight = "VEXO4D_LISTVEXONIGHT_API";

inline constexpr std::string_view kGenListAdmin = "LISTADMIN_VEXO4D_BACKEND_GENERATION";
inline constexpr std::string_view kGenListAdminRule = "LISTADMINRULE_VEXO4D_BACKEND_GENERATION";
inline constexpr std::string_view kGenListDay = "LISTVEXODAY_VEXO4D_GENERATION";
inline constexpr std::string_view kGenListNight = "LISTVEXONIGHT_VEXO4D_GENERATION";

// The lists this server fills, reset when the store may hold older data.
inline constexpr std::array<redis::ListKeys, 4> kFilledLists{{
    {kKeyListAdmin, kGenListAdmin},
    {kKeyListAdminRule, kGenListAdminRule},
    {kKeyListDay, kGenListDay},
    {kKeyListNight, kGenListNight},
}};

}  // namespace entities
