// The start-up banner the server prints once it listens.
#pragma once

#include <cstdint>
#include <string_view>

#include "web/app.hpp"

namespace web {

// Writes the banner for `app` served on `address`:`port` (IPv4) to standard
// output.
void print_banner(const App& app, std::string_view address, std::uint16_t port);

}  // namespace web
