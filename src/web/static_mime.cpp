/*
 * Finds a file's content type from its extension, ignoring case, by searching a fixed table from
 * the top. The entry also carries the flag that serve_file checks before it asks for a gzip copy.
 */
#include "web/static_mime.hpp"

#include "base/text.hpp"

namespace web {
namespace {

std::string_view extension_of(std::string_view name) {
  // The folders go first, so the dot in "v1.2/readme" is not taken for the start of an extension.
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".html" has no extension; "a.tar.gz" has "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// The flag is false for formats that are already compressed, where gzip would gain little.
constexpr MimeType kMimeTypes[] = {
    {"html", "text/html; charset=utf-8", true},
    {"htm", "text/html; charset=utf-8", true},
    {"css", "text/css; charset=utf-8", true},
    {"js", "text/javascript; charset=utf-8", true},
    {"mjs", "text/javascript; charset=utf-8", true},
    {"json", "application/json", true},
    {"map", "application/json", true},
    {"webmanifest", "application/manifest+json", true},
    {"xml", "text/xml; charset=utf-8", true},
    {"txt", "text/plain; charset=utf-8", true},
    {"csv", "text/csv; charset=utf-8", true},
    {"md", "text/markdown; charset=utf-8", true},
    {"svg", "image/svg+xml", true},
    {"ico", "image/x-icon", true},
    {"wasm", "application/wasm", true},
    {"ttf", "font/ttf", true},
    {"otf", "font/otf", true},
    {"woff", "font/woff", false},
    {"woff2", "font/woff2", false},
    {"png", "image/png", false},
    {"jpg", "image/jpeg", false},
    {"jpeg", "image/jpeg", false},
    {"gif", "image/gif", false},
    {"webp", "image/webp", false},
    {"avif", "image/avif", false},
    {"pdf", "application/pdf", false},
    {"mp4", "video/mp4", false},
    {"webm", "video/webm", false},
    {"mp3", "audio/mpeg", false},
    {"zip", "application/zip", false},
    {"gz", "application/gzip", false},
};

constexpr MimeType kDefaultType{"", "application/octet-stream", false};

}  // namespace

// The reference points into static tables, so it stays valid for the whole run. A name without an
// extension matches no entry and gets the default.
const MimeType& mime_of(std::string_view name) {
  auto ext = extension_of(name);
  for (const auto& m : kMimeTypes) {
    if (base::iequals(m.ext, ext)) return m;
  }
  return kDefaultType;
}

}  // namespace web
