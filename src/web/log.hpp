// Diagnostic lines on standard error, each with the standard prefix
// "YYYY/MM/DD HH:MM:SS " in local time and written whole.
#pragma once

#include <string_view>

namespace web {

void log_line(std::string_view text);

}  // namespace web
