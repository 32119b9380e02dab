/*
 * Turns one request's fields into an aligned text line or a json object, and supplies what those
 * lines carry: path width, clock text, request ids and the choices read from the environment. Both
 * formatters return a string and leave the writing to their caller. One helper lays out the text
 * line with and without colours, so the columns agree in both modes. The clock text passes between
 * threads as a single atomic word, packed by clock_now and unpacked by LogClock::text.
 */
#include "web/request_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "base/elapsed.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace web {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[96m";
constexpr std::string_view kWhite = "\x1b[97m";

// Red is also the fallback: 500 and over share it with 1xx and any value out of range, such as 0.
std::string_view status_colour(int status) {
  if (status >= 200 && status <= 299) return kGreen;
  if (status >= 300 && status <= 399) return kBlue;
  if (status >= 400 && status <= 499) return kYellow;
  return kRed;
}

// Names match exactly, capitals included; for any other method the reset code leaves the field in
// the terminal's default colour.
std::string_view method_colour(std::string_view method) {
  if (method == "GET") return kCyan;
  if (method == "POST") return kGreen;
  if (method == "PUT") return kYellow;
  if (method == "DELETE") return kRed;
  if (method == "PATCH") return kWhite;
  if (method == "HEAD") return kMagenta;
  if (method == "OPTIONS") return kBlue;
  return kReset;
}

void pad_left(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out.append(text);
}

void pad_right(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20; as unsigned they pass
    // unchanged, so UTF-8 text stays readable.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out.append("\\n");
    } else if (ch == '\r') {
      out.append("\\r");
    } else if (ch == '\t') {
      out.append("\\t");
    } else {
      // One hex digit per half byte: 0x1b has halves 1 and b, and comes out as the four characters
      // \x1b.
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
}

std::uint64_t clock_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  std::uint64_t word = 0;
  // The eight characters of "HH:MM:SS" fill the word exactly, without strftime's closing NUL. Byte
  // order does not matter, since text() copies them back the same way.
  std::memcpy(&word, text, 8);
  return word;
}

// The line with its colour codes, or without any when `colours` is false.
std::string text_line(const LogFields& f, std::size_t path_width, bool colours) {
  // An empty view appends nothing, so the layout below needs no branches for colour.
  const auto paint = [colours](std::string_view code) {
    return colours ? code : std::string_view();
  };
  // Rounds to the nearest millisecond instead of cutting: 1.6 ms is shown as 2 ms.
  const auto took = std::chrono::round<std::chrono::milliseconds>(f.took);
  std::string line;
  line.reserve(128 + f.path.size() + f.error.size());
  line.append(f.time).append(" |").append(paint(status_colour(f.status))).push_back(' ');
  pad_left(line, std::to_string(f.status), 3);
  line.append(" ").append(paint(kReset)).append("| ");
  pad_left(line, base::duration_text(took), 7);
  line.append(" | ");
  pad_left(line, f.ip, 15);
  line.append(" |").append(paint(method_colour(f.method))).push_back(' ');
  pad_right(line, f.method, 7);
  line.append(" ").append(paint(kReset)).append("| ");
  pad_right(line, f.path, path_width);
  line.push_back(' ');
  if (f.has_error) {
    line.append(paint(kRed)).append(" | ");
    append_escaped(line, f.error);
    line.append(paint(kReset));
  }
  line.push_back('\n');
  return line;
}

}  // namespace

// An uncoloured line is normally built once. Only a raw ESC in the time, address, method or path
// leads to the second build, because the error's control bytes are already spelled out as text.
std::string format_log_line(const LogFields& f, std::size_t path_width, bool colours) {
  if (colours) return text_line(f, path_width, true);
  // Without colours no escape is written; a field that brought one of its
  // own has it taken out as before, from the coloured line.
  std::string line = text_line(f, path_width, false);
  if (line.find('\x1b') == std::string::npos) return line;
  return strip_escapes(text_line(f, path_width, true));
}

std::string format_json_log_line(const JsonLogFields& f) {
  using base::json::append_string;
  const base::Level level = f.status >= 500   ? base::Level::error
                            : f.status >= 400 ? base::Level::warn
                                              : base::Level::info;
  std::string line;
  line.reserve(256 + f.path.size() + (f.error ? f.error->size() : 0));
  line.append("{\"time\":\"").append(base::json_time_now()).append("\",\"level\":\"");
  line.append(base::level_name(level)).append("\",\"route\":");
  append_string(line, f.route);
  line.append(",\"status\":").append(std::to_string(f.status));
  char seconds[32];
  // Seconds with six decimals: 1.5 ms becomes 0.001500. The longest nanosecond count needs 18
  // characters with its sign, so 32 are enough.
  std::snprintf(seconds, sizeof seconds, "%.6f", std::chrono::duration<double>(f.took).count());
  line.append(",\"duration\":").append(seconds).append(",\"client\":");
  append_string(line, f.client);
  line.append(",\"request_id\":");
  append_string(line, f.request_id);
  line.append(",\"method\":");
  append_string(line, f.method);
  line.append(",\"path\":");
  append_string(line, f.path);
  // Without an error the key is left out, not written as null; an error that is present but empty
  // still gets its key.
  if (f.error) {
    line.append(",\"error\":");
    append_string(line, *f.error);
  }
  line.append("}\n");
  return line;
}

// One byte that does not fit refuses the whole id: "abc 1" gives empty, not "abc". The ranges are
// spelled out so that the locale has no say.
std::string valid_request_id(std::string_view sent) {
  if (sent.empty() || sent.size() > 128) return {};
  for (const char ch : sent) {
    const bool fits = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') ||
                      std::string_view("-_.:/+=").find(ch) != std::string_view::npos;
    if (!fits) return {};
  }
  return std::string(sent);
}

std::string new_request_id() {
  // Each thread seeds its own generator on its first call, so drawing an id takes no lock.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char id[17];
  // Zero padding keeps small numbers at 16 digits; the 17th byte is for the NUL.
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(random()));
  return id;
}

std::size_t log_path_width(const App& app) {
  std::size_t width = std::max<std::size_t>(15, std::string_view("/dashboard").size());
  for (const auto& route : app.routes) width = std::max(width, route.path.size());
  return width;
}

std::string strip_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out.push_back(text[i]);
      continue;
    }
    // An ESC not followed by '[' is dropped alone, and the byte after it is kept.
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // Control sequence: parameter and intermediate bytes, then one final byte.
      std::size_t j = i + 2;
      while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
             static_cast<unsigned char>(text[j]) <= 0x3f) {
        ++j;
      }
      if (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x40 &&
          static_cast<unsigned char>(text[j]) <= 0x7e) {
        // Stops on the final byte, which the loop's own step then passes: in ESC [ 9 1 m, i lands
        // on the m and nothing of the sequence is copied.
        i = j;
      } else {
        // The sequence was cut short or broken by another byte. Stepping back one makes the loop
        // look at that byte next, so it is kept, or starts a sequence of its own if it is an ESC.
        i = j - 1;
      }
    }
  }
  return out;
}

std::string read_log_format(bool& json) {
  const char* text = std::getenv("VEXO4D_LOG_FORMAT");
  // A string_view must not be built from a null pointer, so an unset variable is read as empty.
  const std::string_view format = text == nullptr ? "" : text;
  json = format == "json";
  if (json || format.empty() || format == "text") return {};
  return "VEXO4D_LOG_FORMAT must be text or json: \"" + std::string(format) + "\"";
}

bool log_colours_wanted() {
  const char* term = std::getenv("TERM");
  // Descriptor 2 is standard error. An unset TERM does not rule colours out.
  return ::isatty(2) == 1 && !(term != nullptr && std::string_view(term) == "dumb");
}

// The word is filled before the ticker starts, so text() has a real time from the first call. The
// callback holds this object's address, so the clock must stay where it was built.
LogClock::LogClock()
    : word(clock_now()), renew(std::chrono::milliseconds(500), [this] {
        // Relaxed order is enough: the word is the whole message and no other data is published
        // with it.
        word.store(clock_now(), std::memory_order_relaxed);
      }) {}

std::string LogClock::text() const {
  const std::uint64_t packed = word.load(std::memory_order_relaxed);
  char text[8];
  std::memcpy(text, &packed, 8);
  return std::string(text, 8);
}

}  // namespace web
