// Gzip copies of compressible static files: kept beside the file (under the
// file's name with kGzipSuffix) where the folder is writable, in memory where
// it is not, and made again once the file changes.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

namespace web {

// Suffix of the compressed copies kept beside the files.
inline constexpr std::string_view kGzipSuffix = ".vexo4d.gz";

struct FileCache;  // web/static_cache.hpp

// The gzip form of the file at `path` (stat `st`, contents `plain`), read
// through `cache` and kept there where it cannot be stored beside the file;
// null when it could not be made.
std::shared_ptr<const std::string> gzip_copy(FileCache& cache, const std::string& path,
                                             const struct stat& st, const std::string& plain);

}  // namespace web
