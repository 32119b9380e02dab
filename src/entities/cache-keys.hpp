// The cache store's keys: the four list replies this server fills and the
// access facts, each with the generation key that every deletion of it
// renews (a fill stores its text only while the generation it began with
// still holds); the two public list keys it only deletes (the public result
// service fills them); and the prefixes of the failed sign-in counters.
#pragma once

#include <string_view>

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

// The active accounts and their groups' rights, under enforce.
inline constexpr std::string_view kKeyAccess = "ACCESS_VEXO4D_BACKEND";
inline constexpr std::string_view kGenAccess = "ACCESS_VEXO4D_BACKEND_GENERATION";

// Failed sign-ins: by user name (a keyed digest of it follows) and by client
// address (the address follows).
inline constexpr std::string_view kLoginFailuresByName = "LOGINFAIL_VEXO4D_NAME_";
inline constexpr std::string_view kLoginFailuresByAddress = "LOGINFAIL_VEXO4D_ADDRESS_";

}  // namespace entities
