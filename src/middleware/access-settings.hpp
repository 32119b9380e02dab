// Access control's settings, read once at start, and the address forms they
// list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace middleware {

struct AccessSettings {
  // VEXO4D_ACCESS: unset or "open" (the token alone opens every route), or
  // "enforce" (rule groups, active accounts, sign-in limits).
  bool enforce = false;
  // The tokens' signing key (helpers::TokenSettings::key), which main sets.
  std::string signing_key;
  // Failed sign-ins within `window` after which a user name
  // (VEXO4D_LOGIN_NAME_LIMIT) or a client address
  // (VEXO4D_LOGIN_ADDRESS_LIMIT) is refused until the window ends
  // (VEXO4D_LOGIN_WINDOW, seconds).
  std::uint64_t name_failures = 5;
  std::uint64_t address_failures = 50;
  std::chrono::seconds window{900};
  // Peers whose X-Forwarded-For names the client (VEXO4D_TRUSTED_PROXIES).
  std::vector<std::string> proxies;
  // Clients besides loopback that may see /dashboard under enforce
  // (VEXO4D_DASHBOARD_ADDRESSES).
  std::vector<std::string> dashboard;
};

// Reads the settings from the environment into `out`; the fault's text when
// one is not what it must be (then the server must not start).
std::string ReadAccessSettings(AccessSettings& out);

// An IP address in the form the transport writes a peer's; nothing when
// `text` is not one.
std::optional<std::string> CanonicalAddress(std::string_view text);
// Whether `address` is one of `list`.
bool Listed(const std::vector<std::string>& list, std::string_view address);

}  // namespace middleware
