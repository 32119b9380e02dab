// Diagnostic lines on standard error, each with the standard prefix
// "YYYY/MM/DD HH:MM:SS " in local time and written whole.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace base {

void log_line(std::string_view text);
// Writes `text` to `fd` with one write (looping only on a short write).
void write_whole(int fd, std::string_view text);

// The current second as text in a strftime `format`, local time or UTC,
// formatted at most once a second (local time conversion takes a
// process-wide lock). Keep one per thread: `thread_local SecondText t{...}`.
struct SecondText {
  const char* format;
  bool local;
  std::time_t second = -1;
  char text[64] = {};
  std::size_t size = 0;
};
std::string_view now_text(SecondText& t);

}  // namespace base
