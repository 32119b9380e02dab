#include "base/elapsed.hpp"

#include <cstdint>

namespace base {
namespace {

// Writes the `prec` low decimal digits of v backwards before buf[w], leaving
// out trailing zeros (and the point when none remain). Returns the new write
// position; v keeps the integer part.
std::size_t put_fraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t put_integer(char* buf, std::size_t w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Negating through unsigned arithmetic also handles the smallest value.
  std::uint64_t u = static_cast<std::uint64_t>(count);
  if (negative) u = ~u + 1;

  if (u < kSecond) {
    buf[--w] = 's';
    int prec = 0;
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = put_fraction(buf, w, u, prec);
    w = put_integer(buf, w, u);
  } else {
    buf[--w] = 's';
    w = put_fraction(buf, w, u, 9);
    w = put_integer(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = put_integer(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = put_integer(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string elapsed_since(std::chrono::steady_clock::time_point since) {
  return duration_text(std::chrono::steady_clock::now() - since);
}

}  // namespace base
