#include "web/log.hpp"

#include <ctime>
#include <string>

#include "web/request_log.hpp"

namespace web {

void log_line(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  const std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(prefix, n).append(text);
  if (line.back() != '\n') line.push_back('\n');
  write_whole(2, line);
}

}  // namespace web
