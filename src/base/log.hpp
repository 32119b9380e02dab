// Diagnostic lines on standard error, each with the standard prefix
// "YYYY/MM/DD HH:MM:SS " in local time and written whole; or, once the json
// format is chosen at start, each an object {"time","level","msg"} with the
// time in UTC (RFC 3339, milliseconds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace base {

enum class Level { info, warn, error };

void log_line(std::string_view text, Level level = Level::info);

// Chooses the json format for every line from now on. The format is the
// process's own, as standard error is: call once at start, before any other
// thread runs (main, after reading VEXO4D_LOG_FORMAT).
void use_json_lines();
bool json_lines();
// The json format's time text of now: "2024-05-01T12:00:00.123Z".
std::string json_time_now();
// The name of a level in a json line: "info", "warn", "error".
std::string_view level_name(Level level);
// Writes `text` to `fd` with one write (looping only on a short write).
void write_whole(int fd, std::string_view text);

// Where a thread's lines go when it writes them out in batches itself (the
// web layer's I/O threads) instead of one write each. It takes whole lines,
// each ending in a line feed, in the order they were made.
class LineSink {
 public:
  virtual void take(std::string_view line) = 0;

 protected:
  ~LineSink() = default;
};
// Sets the calling thread's sink (nullptr: each line written at once, as on
// every thread by default); gives back the one set before.
LineSink* set_thread_sink(LineSink* sink);
// One whole line (ending in a line feed) on standard error: to this thread's
// sink when it has one, else written at once. log_line and the request lines
// go through it.
void write_line(std::string_view line);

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

// Events that may repeat per request, whose line is written at most once a
// minute: Note counts one and, when a line is due, gives the count since the
// last line (this one included); else nothing. Safe from any thread.
class EveryMinute {
 public:
  std::optional<std::uint64_t> Note();

 private:
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::int64_t> last_line_{-1};  // steady-clock ticks; -1: none yet
};

}  // namespace base
