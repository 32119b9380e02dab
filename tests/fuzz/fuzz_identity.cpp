// The identity cipher: any claim text deciphered and split as the handlers
// do, and any identity of the alphabet enciphered and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/abort.hpp"
#include "helpers/hpassword.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    const std::string identity = helpers::Decryption(configs::BuiltinKeymap(), input);
    helpers::Parsing_Decry(identity, "==");
  } catch (const base::Abort&) {
  }
  try {
    helpers::Parsing_Decry(input, "==");
  } catch (const base::Abort&) {
  }
  helpers::Enciphered sealed;
  try {
    sealed = helpers::Encryption(configs::BuiltinKeymap(), input);
  } catch (const base::Abort&) {
    return 0;  // a character outside the alphabet
  }
  if (sealed.text.size() != input.size() ||
      helpers::Decryption(configs::BuiltinKeymap(), sealed.text + "|" + std::to_string(sealed.key)) != input)
    std::abort();
  return 0;
}
