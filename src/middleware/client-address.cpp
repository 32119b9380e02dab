// The client's address as access control sees it: through trusted proxies,
// and who may see the monitoring page.
#include <string>
#include <vector>

#include "base/text.hpp"
#include "middleware/access-settings.hpp"
#include "middleware/access.hpp"

namespace middleware {

std::string Access::ClientAddress(const web::Context& c) const {
  if (!Listed(settings_.proxies, c.peer_ip)) return c.peer_ip;
  // Each proxy appends the address it took the request from: read from the
  // end, past the trusted ones, to the first that is not.
  std::vector<std::string> hops;
  for (const auto& [name, value] : c.headers) {
    if (!base::iequals(name, "X-Forwarded-For")) continue;
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      hops.emplace_back(base::trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  std::string client = c.peer_ip;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = CanonicalAddress(*hop);
    if (!address) break;
    client = *address;
    if (!Listed(settings_.proxies, client)) break;
  }
  return client;
}

bool Access::FromTrustedProxy(const web::Context& c) const {
  return Listed(settings_.proxies, c.peer_ip);
}

bool Access::SeesDashboard(const web::Context& c) const {
  if (!settings_.enforce) return true;
  const std::string client = ClientAddress(c);
  const bool loopback =
      client.starts_with("127.") || client == "::1" || client.starts_with("::ffff:127.");
  return loopback || Listed(settings_.dashboard, client);
}

}  // namespace middleware
