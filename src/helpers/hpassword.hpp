// Password digest and the identity cipher carried in the token's name claim.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "configs/keymap.hpp"

namespace helpers {

// MD5 of the password's bytes as 32 lower-case hex characters.
std::string HashPasswordMD5(std::string_view password);
// A short keyed fingerprint of an account's stored password digest:
// HMAC-SHA256 under `key` of the account's name (as the caller compares
// names) and the digest, its first 6 bytes in base64url (8 characters). A
// token carries it so that a change of password ends older sessions; it tells
// nothing of the digest to whoever reads the token, and two accounts with the
// same password have different ones.
std::string PasswordFingerprint(std::string_view key, std::string_view account,
                                std::string_view digest);
// Constant-time equality of two texts (length may leak).
bool SameText(std::string_view a, std::string_view b);

struct Enciphered {
  std::string text;
  int key = 0;
};
// Enciphers with a freshly drawn key (0..148). Aborts on a character outside
// the alphabet.
Enciphered Encryption(const configs::Keymap& table, std::string_view plain);
// Deciphers a claim text "cipher|key". Aborts when it cannot.
std::string Decryption(const configs::Keymap& table, std::string_view claim);
// Splits "name==number" at `sep`; aborts without a second piece.
std::pair<std::string, std::int64_t> Parsing_Decry(std::string_view identity, std::string_view sep);

}  // namespace helpers
