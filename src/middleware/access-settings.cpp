/*
 * Reads access control's settings from the environment and compares addresses. An empty string
 * means success and other text is the fault to report. Listed addresses are stored in canonical
 * form, so Listed can match them by plain text equality.
 */
#include "middleware/access-settings.hpp"

#include <arpa/inet.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/dotenv.hpp"
#include "base/settings.hpp"

namespace middleware {
namespace {

// Addresses separated by commas or white space.
std::string read_addresses(const char* name, std::vector<std::string>& out) {
  out.clear();
  const std::string text = base::env(name);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find_first_of(", \t");
    const std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (item.empty()) continue;
    const auto address = CanonicalAddress(item);
    if (!address) {
      return std::string(name) + " must list IP addresses separated by commas: \"" +
             std::string(item) + "\" is not one";
    }
    out.push_back(*address);
  }
  return {};
}

}  // namespace

std::string ReadAccessSettings(AccessSettings& out) {
  // Also clears signing_key, so the caller must set that afterwards.
  out = AccessSettings{};
  const std::string mode = base::env("VEXO4D_ACCESS");
  if (mode == "enforce") {
    out.enforce = true;
  } else if (!mode.empty() && mode != "open") {
    return "VEXO4D_ACCESS must be \"open\" or \"enforce\": \"" + mode + "\"";
  }
  std::uint64_t window = static_cast<std::uint64_t>(out.window.count());
  // The braced list runs all five reads, in order, before the loop looks at any result; the first
  // fault in that order is returned, with `out` possibly part filled.
  for (std::string fault :
       {base::read_number_setting("VEXO4D_LOGIN_NAME_LIMIT", 1, 1000000, out.name_failures),
        base::read_number_setting("VEXO4D_LOGIN_ADDRESS_LIMIT", 1, 1000000, out.address_failures),
        base::read_number_setting("VEXO4D_LOGIN_WINDOW", 1, 86400, window),
        read_addresses("VEXO4D_TRUSTED_PROXIES", out.proxies),
        read_addresses("VEXO4D_DASHBOARD_ADDRESSES", out.dashboard)}) {
    if (!fault.empty()) return fault;
  }
  out.window = std::chrono::seconds(window);
  return {};
}

std::optional<std::string> CanonicalAddress(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string s(text);
  unsigned char bytes[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    return std::string(inet_ntop(AF_INET, bytes, out, sizeof out));
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    // Parsing and printing again gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
    return std::string(inet_ntop(AF_INET6, bytes, out, sizeof out));
  }
  return std::nullopt;
}

// `address` must already be in canonical form, since another spelling of a listed address does not
// match; an empty list matches nothing.
bool Listed(const std::vector<std::string>& list, std::string_view address) {
  for (const auto& a : list) {
    if (a == address) return true;
  }
  return false;
}

}  // namespace middleware
