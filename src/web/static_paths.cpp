/*
 * Decodes a request path and refuses upward segments, resolves links through the file system, and
 * compares two resolved paths by their text.
 */
#include "web/static_paths.hpp"

#include <climits>
#include <cstdlib>

#include "base/text.hpp"

namespace web {

std::optional<std::string> safe_request_path(std::string_view raw) {
  if (raw.empty()) raw = "/";
  if (raw.front() != '/') return std::nullopt;
  // Decoding comes before the segment check, so "/%2e%2e/x" is refused just like "/../x".
  auto decoded = base::percent_decode(raw);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  size_t start = 0;
  while (start <= decoded->size()) {
    size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    if (std::string_view(*decoded).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return decoded;
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return true;
  // The '/' after the prefix matters: with root /srv/public, /srv/public2 starts with the same
  // text but lies outside.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

}  // namespace web
