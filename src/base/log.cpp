/*
 * Formats log lines and hands each to the calling thread's sink or, when it has none, to standard
 * error. log_line builds a stamped plain line or a JSON object, depending on a process-wide flag,
 * and write_line picks the destination. Time stamps are cached per thread, while the rate limiter
 * at the end shares its counters between threads through atomics.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include "base/json.hpp"

namespace base {

namespace {

// Set once at start, before other threads exist; only read afterwards.
bool json_format = false;

thread_local LineSink* thread_sink = nullptr;

std::string_view stamp() {
  thread_local SecondText t{"%Y/%m/%d %H:%M:%S ", true};
  return now_text(t);
}

}  // namespace

// Formats again only when the second has changed. The returned view points into `t`, so a later
// call with the same `t` may overwrite it.
std::string_view now_text(SecondText& t) {
  const std::time_t now = std::time(nullptr);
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

void write_whole(int fd, std::string_view text) {
  // One write for the whole line; the loop only runs again on a short write.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line, with no report to the caller.
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns the previous sink, so that a caller can put it back afterwards; null restores standard
// error.
LineSink* set_thread_sink(LineSink* sink) { return std::exchange(thread_sink, sink); }

void write_line(std::string_view line) {
  if (thread_sink != nullptr) {
    thread_sink->take(line);
  } else {
    write_whole(2, line);
  }
}

void use_json_lines() { json_format = true; }

bool json_lines() { return json_format; }

std::string json_time_now() {
  // gmtime_r takes no lock (unlike local time): done per line.
  const auto now = std::chrono::system_clock::now();
  // Seconds and milliseconds come from one clock reading, so they agree: 1700000000045 ms gives
  // second 1700000000 and ".045Z".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  const std::time_t second = static_cast<std::time_t>(ms.count() / 1000);
  std::tm parts{};
  gmtime_r(&second, &parts);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
  return text;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::info:
      break;
  }
  return "info";
}

void log_line(std::string_view text, Level level) {
  if (json_format) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::string line = "{\"time\":\"" + json_time_now() + "\",\"level\":\"";
    line.append(level_name(level)).append("\",\"msg\":");
    json::append_string(line, text);
    line.append("}\n");
    write_line(line);
    return;
  }
  const std::string_view prefix = stamp();
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text);
  if (line.back() != '\n') line.push_back('\n');
  write_line(line);
}

std::optional<std::uint64_t> EveryMinute::Note() {
  using Clock = std::chrono::steady_clock;
  count_.fetch_add(1);
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = last_line_.load();
  const std::int64_t minute =
      std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  // A stored -1 means no line yet, so that note passes without waiting a minute.
  if (last != -1 && now - last < minute) return std::nullopt;
  // Of threads noting at the same moment, one writes the line.
  if (!last_line_.compare_exchange_strong(last, now)) return std::nullopt;
  // Reads and clears the count in one step, so a concurrent note falls into this total or the
  // next. After a reset, four notes within the minute return nullopt and a fifth after it returns
  // 5.
  return count_.exchange(0);
}

}  // namespace base
