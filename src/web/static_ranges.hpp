// The Range header of a static file request: one byte range, or none.
#pragma once

#include <cstdint>
#include <string_view>

namespace web {

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};

enum class RangeKind { kNone, kOne, kUnsatisfiable };

// Reads a Range header for a file of `size` bytes. Anything other than one
// well-formed byte range (several ranges, other units, bad syntax) is served
// as the whole file.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

}  // namespace web
