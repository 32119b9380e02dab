// The identity cipher's key table: the alphabet and 150 numbered keys. Key
// position p stands for the alphabet's character at position p.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace configs {

inline constexpr std::size_t kAlphabetSize = 89;
inline constexpr std::size_t kKeyCount = 150;

// The table in use, with reverse look-ups built once. Read-only while serving.
struct Keymap {
  std::string alphabet;
  std::vector<std::string> keys;  // kKeyCount keys of kAlphabetSize bytes
  // Position of each byte in the alphabet, -1 where it has none.
  std::array<std::int16_t, 256> alphabet_pos{};
  // Per key: position of each byte in that key, -1 where it has none.
  std::vector<std::array<std::int16_t, 256>> key_pos;
};

// The built-in alphabet and keys.
extern const std::string_view kAlphabet;
extern const std::array<std::string_view, kKeyCount> kKeys;

// Builds a table from an alphabet and keys; the error text names the first
// rule broken (count, length, repeated byte, a key holding "|", ...).
struct KeymapResult {
  std::optional<Keymap> keymap;
  std::string error;
};
KeymapResult MakeKeymap(std::string_view alphabet, const std::vector<std::string_view>& keys);
// The same from a file's text: the alphabet on the first line, one key on
// each of the next 150 lines.
KeymapResult ParseKeymap(std::string_view text);

// At start-up: the table VEXO4D_KEYMAP_FILE names when set, else the
// built-in one; the error says why a missing, unreadable or invalid file was
// refused. main keeps the table and hands it to what uses it.
KeymapResult LoadKeymap();

// The built-in table, built once (for tools and tests that load no file).
const Keymap& BuiltinKeymap();

}  // namespace configs
