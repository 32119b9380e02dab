// JSON writing by this system's rules: no white space, HTML-safe escaping,
// U+2028/U+2029 escaped, each byte of invalid UTF-8 as \ufffd, plain decimal
// integers, absent values and empty lists as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base::json {

// Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);
// Appends `v` in plain decimal.
void append_integer(std::string& out, std::int64_t v);
// `s` as a quoted JSON string.
std::string quote(std::string_view s);

// A streaming writer that takes care of commas. Keys are written in the order
// given: record replies call it in field order, map replies sort first.
struct Writer {
  std::string out;
  bool need_comma = false;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void string(std::string_view v);
  void integer(std::int64_t v);
  void null();
  void raw(std::string_view json);  // an already-encoded value
};

}  // namespace base::json
