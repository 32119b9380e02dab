// The content type of a static file, by its name's extension, and whether
// it is worth compressing.
#pragma once

#include <string_view>

namespace web {

struct MimeType {
  std::string_view ext;
  std::string_view type;
  bool compressible;
};

// The type of the file named `name` (a path or a bare name); unknown
// extensions are application/octet-stream.
const MimeType& mime_of(std::string_view name);

}  // namespace web
