/*
 * Formats the current second once and cuts both year texts from that stamp, so the three agree
 * even at New Year.
 */
#include "helpers/clock.hpp"

#include <cstdio>
#include <ctime>

namespace helpers {

LocalNow Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  LocalNow now;
  now.datetime.assign(buf, n);
  now.year = now.datetime.substr(0, 4);
  now.year2 = now.datetime.substr(2, 2);
  return now;
}

}  // namespace helpers
