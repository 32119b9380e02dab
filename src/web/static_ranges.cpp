/*
 * Turns a Range header and a file size into inclusive byte positions, telling a header it cannot
 * use (kNone) from one that selects no byte (kUnsatisfiable).
 */
#include "web/static_ranges.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace web {
namespace {

// A byte position: digits only, at most 18 of them.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.size() > 18) return false;
  const auto n = base::whole_number(s, 0, 999'999'999'999'999'999);
  if (n) out = *n;
  return n.has_value();
}

}  // namespace

RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = base::trim(header);
  if (header.substr(0, 6) != "bytes=") return RangeKind::kNone;
  auto spec = base::trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  auto a = base::trim(spec.substr(0, dash)), b = base::trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!parse_number(b, n)) return RangeKind::kNone;
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // A suffix range: "-500" of 2000 bytes gives 1500 to 1999, and a suffix longer than the file
    // starts at 0.
    out = {size - std::min(n, size), size - 1};
    return RangeKind::kOne;
  }
  if (!parse_number(a, first)) return RangeKind::kNone;
  if (b.empty()) {
    // For an empty file size - 1 would wrap around; the check of first below then refuses the
    // range.
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_number(b, last) || last < first) return RangeKind::kNone;
    // "0-9999" of 100 bytes becomes 0 to 99.
    if (size > 0) last = std::min(last, size - 1);
  }
  if (first >= size) return RangeKind::kUnsatisfiable;
  out = {first, last};
  return RangeKind::kOne;
}

}  // namespace web
