// Reader of the .env file: NAME=value lines, "#" comments, optional quotes and
// "export"; a variable the environment already holds is left as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Parses the text of an environment file. nullopt when a line cannot be split
// into a name and a value.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_env(std::string_view text);

// The whole text of a file; nullopt when it cannot be opened or read (a
// directory, no permission, an I/O error).
std::optional<std::string> read_file(const std::string& path);

// Loads `path` into the process environment (the environment wins). False when
// the file is missing, unreadable or malformed.
bool load_env_file(const std::string& path);

// getenv as text; unset reads as empty.
std::string env(const char* name);

}  // namespace base
