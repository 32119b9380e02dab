// The server's local time as the stamp columns and record identifiers hold it,
// read once per operation.
#pragma once

#include <string>

namespace helpers {

struct LocalNow {
  std::string datetime;  // "YYYY-MM-DD HH:MM:SS"
  std::string year;      // "YYYY"
  std::string year2;     // "YY"
};

LocalNow Now();

}  // namespace helpers
