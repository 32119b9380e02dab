// A POST to /api/login with the given Content-Type (none when empty) and body,
// as the transport hands it to the chain.
#pragma once

#include <string>
#include <utility>

#include "web/context.hpp"

inline web::Context post_request(std::string content_type, std::string body) {
  web::Context c;
  c.method = "POST";
  c.path = c.target = "/api/login";
  if (!content_type.empty()) c.headers.emplace_back("Content-Type", std::move(content_type));
  c.body = std::move(body);
  return c;
}
