// The request-body reader under any content type: JSON, URL-encoded and
// multipart forms, XML, and whatever else a client sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the Content-Type (none without a line feed), the rest
  // is the body.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  web::Context c;
  c.method = "POST";
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) {
    c.body = input;
  } else {
    c.headers.emplace_back("Content-Type", input.substr(0, eol));
    c.body = input.substr(eol + 1);
  }
  std::string username, password, page;
  std::int64_t idrecord = 0, amount = 0;
  const web::Field fields[] = {
      {"username", "Username", &username, nullptr, true},
      {"password", "Password", &password, nullptr, true},
      {"page", "Page", &page},
      {"idrecord", "Idrecord", nullptr, &idrecord, true},
      {"amount", "Amount", nullptr, &amount},
  };
  if (!web::parse_body(c, fields)) web::failed_fields(fields);
  return 0;
}
