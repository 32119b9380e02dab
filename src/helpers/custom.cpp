#include "helpers/custom.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/abort.hpp"

namespace helpers {
namespace {

constexpr std::string_view kDigits = "1234567890";
// The largest multiple of 10 that fits in a byte: bytes from here up would
// favour the first six digits, so they are drawn again.
constexpr unsigned kRejectFrom = 250;

}  // namespace

std::string GenerateNumber(std::size_t n) {
  std::string out;
  out.reserve(n);
  std::array<std::uint8_t, 64> buf{};
  while (out.size() < n) {
    // Enough for the digits still missing plus a margin for rejected bytes;
    // at most 256 bytes, which getrandom delivers whole or not at all.
    const std::size_t want = std::min(buf.size(), (n - out.size()) + 4);
    const ssize_t got = getrandom(buf.data(), want, 0);
    if (got < 0 || static_cast<std::size_t>(got) < want) {
      base::abort_request(got < 0 ? std::strerror(errno) : "short read from the random source");
    }
    for (std::size_t i = 0; i < want && out.size() < n; ++i) {
      if (buf[i] < kRejectFrom) out.push_back(kDigits[buf[i] % 10]);
    }
  }
  return out;
}

std::int64_t WholeNumberOrZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc{} && end == s.data() + s.size() ? v : 0;
}

}  // namespace helpers
