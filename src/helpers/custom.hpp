// Random result digits for the bulk generation of draw results.
#pragma once

#include <cstddef>
#include <string>

namespace helpers {

// `n` decimal digits drawn from the operating system's secure random source,
// each digit with probability exactly 1/10; a leading "0" stays. Aborts the
// request when the source fails.
std::string GenerateNumber(std::size_t n);

}  // namespace helpers
