// The start-up banner the server prints once it listens.
#pragma once

#include <cstdint>

#include "web/app.hpp"

namespace web {

// Writes the banner for `app` served on `port` to standard output.
void print_banner(const App& app, std::uint16_t port);

}  // namespace web
