// The page listing a static folder that has no index.html.
#pragma once

#include <optional>
#include <string>

namespace web {

// A listing page of the directory `dir`, requested as `url_path` (decoded):
// its entries sorted, folders marked with '/', names escaped, the gzip
// copies and their temporary files left out. Empty when it cannot be read.
std::optional<std::string> listing(const std::string& dir, std::string url_path);

}  // namespace web
