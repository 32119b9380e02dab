// Path safety for static files: which request paths may be looked up below
// the root, and whether a resolved path stays inside it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The decoded request path when it may be looked up below the root: it starts
// with '/', holds no NUL and no ".." segment.
std::optional<std::string> safe_request_path(std::string_view raw);

// The path with every link resolved, when it exists.
std::optional<std::string> real_path(const std::string& p);

// True when the resolved `path` is `root` or lies below it.
bool inside(const std::string& path, const std::string& root);

}  // namespace web
