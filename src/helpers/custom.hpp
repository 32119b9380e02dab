// Small helpers: random result digits for the bulk generation of draw
// results, and the lenient number reading of settings and claim texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace helpers {

// `n` decimal digits drawn from the operating system's secure random source,
// each digit with probability exactly 1/10; a leading "0" stays. Aborts the
// request when the source fails.
std::string GenerateNumber(std::size_t n);

// A decimal whole number with an optional sign; anything else (letters, an
// empty text, a value beyond 64 bits) reads as 0.
std::int64_t WholeNumberOrZero(std::string_view s);

}  // namespace helpers
