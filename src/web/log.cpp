/*
 * Puts a local-time stamp before each diagnostic line and sends both to standard error in one
 * write_whole call.
 */
#include "web/log.hpp"

#include <ctime>
#include <string>

#include "web/request_log.hpp"

namespace web {

namespace {

std::string_view stamp() {
  thread_local SecondText t{"%Y/%m/%d %H:%M:%S ", true};
  return now_text(t);
}

}  // namespace

std::string_view now_text(SecondText& t) {
  const std::time_t now = std::time(nullptr);
  // The text is formatted again only when the second changes; the returned view points into `t`
  // and lasts until its next change.
  if (now != t.second) {
    std::tm parts{};
    if (t.local) {
      localtime_r(&now, &parts);
    } else {
      gmtime_r(&now, &parts);
    }
    t.size = std::strftime(t.text, sizeof t.text, t.format, &parts);
    t.second = now;
  }
  return {t.text, t.size};
}

void log_line(std::string_view text) {
  const std::string_view prefix = stamp();
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (line.back() != '\n') line.push_back('\n');
  write_whole(2, line);
}

}  // namespace web
