// Static files below a root folder (sveltemdb/public): index.html for a
// directory, a listing where there is none, byte ranges, gzip of compressible
// files with the compressed copy kept, contents kept 10 s after their last use
// in the cache they are handed (the web runtime's). A path that would leave
// the root is a miss.
#pragma once

#include "web/context.hpp"
#include "web/static_cache.hpp"

namespace web {

// Answers GET/HEAD from the folder, through `cache`, and returns true, or
// returns false on a miss (404 or 403), leaving the reply untouched so later
// routes run.
bool serve_static(FileCache& cache, Context& c, const char* root = "sveltemdb/public");

}  // namespace web
