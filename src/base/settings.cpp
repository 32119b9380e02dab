/*
 * Checks whole-number settings against a range and words the fault. The environment reader passes
 * its text to the plain text reader, which writes the caller's value only after the number has
 * passed; an empty string back means no fault.
 */
#include "base/settings.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace base {

std::string whole_number_fault(std::string_view name, std::string_view text, std::uint64_t least,
                               std::uint64_t most) {
  return std::string(name) + ": \"" + std::string(text) + "\" is not a whole number from " +
         std::to_string(least) + " to " + std::to_string(most);
}

std::string read_whole_number(std::string_view name, std::string_view text, std::uint64_t least,
                              std::uint64_t most, std::uint64_t& value) {
  if (text.empty()) return {};
  const auto n = whole_number(text, least, most);
  if (!n) return whole_number_fault(name, text, least, most);
  value = *n;
  return {};
}

std::string read_number_setting(const char* name, std::uint64_t least, std::uint64_t most,
                                std::uint64_t& value) {
  const char* text = std::getenv(name);
  // getenv gives null for an unset name, which a string_view must not be built from. The empty
  // view makes unset and empty alike.
  return read_whole_number(name, text == nullptr ? std::string_view() : text, least, most, value);
}

}  // namespace base
