// Settings read once at start: the one form of the line that stops the start
// on a value out of its range, and how a setting whose odd values have a
// meaning of their own is taken (kept with a warning, or refused).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// `NAME: "text" is not a whole number from LEAST to MOST`.
std::string whole_number_fault(std::string_view name, std::string_view text, std::uint64_t least,
                               std::uint64_t most);

// A whole-number setting's text into `value`, left as it is when `text` is
// empty; the fault's line when it is anything else outside [least, most].
std::string read_whole_number(std::string_view name, std::string_view text, std::uint64_t least,
                              std::uint64_t most, std::uint64_t& value);
// The same for the environment's value of `name`.
std::string read_number_setting(const char* name, std::uint64_t least, std::uint64_t most,
                                std::uint64_t& value);

// A setting whose odd values the system gives a meaning (a token lifetime
// that is no number counts as 0): kept, with a warning line for the operator,
// or refused (the start stops) where the operator asked for strict checks.
enum class OddValues { keep, refuse };

// Lines that say what a setting will do, logged at start; none stops it.
using Warnings = std::vector<std::string>;

}  // namespace base
