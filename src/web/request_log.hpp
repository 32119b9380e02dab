// The request log line of the chain's first stage, and the clock text it
// carries. Pure formatting here; app.cpp decides when a line is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/app.hpp"
#include "web/ticker.hpp"

namespace web {

struct LogFields {
  std::string_view time;  // "HH:MM:SS"
  int status = 200;
  std::chrono::nanoseconds took{};
  std::string_view ip;
  std::string_view method;
  std::string_view path;  // as sent, without the query
  bool has_error = false;
  std::string_view error;
};

// The whole line, ending in a line feed. With `colours` false every escape
// sequence is left out; control bytes in the error text are shown escaped so
// one request stays one line.
std::string format_log_line(const LogFields& f, std::size_t path_width, bool colours);

// The json log format's request line: one object, all on one line.
struct JsonLogFields {
  std::string_view route;  // the route table's path, or static, dashboard, unknown
  int status = 200;
  std::chrono::nanoseconds took{};
  std::string_view client;
  std::string_view method;
  std::string_view path;  // as sent, without the query
  std::string_view request_id;
  std::optional<std::string_view> error;  // what failed, for a failed request
};
// {"time":...,"level":...,"route":...,...} and a line feed. The level is
// "error" for a status of 500 and over, "warn" for 400 to 499, else "info".
std::string format_json_log_line(const JsonLogFields& f);

// A request id sent by a client, when a log line and a header can carry it as
// it is (1 to 128 letters, digits and - _ . : / + =), else empty.
std::string valid_request_id(std::string_view sent);
// A new request id: 16 random hex digits.
std::string new_request_id();

// Width of the path field: the longest registered route path ("/dashboard"
// included), at least 15.
std::size_t log_path_width(const App& app);

// Removes terminal escape sequences (ESC [ ... final byte) and lone ESC bytes.
std::string strip_escapes(std::string_view text);

// VEXO4D_LOG_FORMAT, read once at start: unset, empty or "text" (today's
// lines) leaves `json` false, "json" sets it; anything else is the fault's
// line.
std::string read_log_format(bool& json);

// True when standard error is a terminal and TERM is not "dumb": read once,
// at start, into the web runtime's settings (web/runtime.hpp).
bool log_colours_wanted();

// The "HH:MM:SS" text of the log lines, renewed twice a second instead of
// per line. Part of the web runtime (web/runtime.hpp).
struct LogClock {
  LogClock();
  // The text as last renewed.
  std::string text() const;

  std::atomic<std::uint64_t> word;  // the text packed, so readers always see a whole one
  Ticker renew;                     // last: stops before the word goes
};

}  // namespace web
