#include "web/log.hpp"

#include <ctime>
#include <string>

#include "web/request_log.hpp"

namespace web {

namespace {

// "YYYY/MM/DD HH:MM:SS ", formatted at most once a second per thread (local
// time conversion takes a process-wide lock).
std::string_view stamp() {
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm local{};
    localtime_r(&now, &local);
    size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    cached = now;
  }
  return {text, size};
}

}  // namespace

void log_line(std::string_view text) {
  const std::string_view prefix = stamp();
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (line.back() != '\n') line.push_back('\n');
  write_whole(2, line);
}

}  // namespace web
