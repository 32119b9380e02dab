#include "base/dotenv.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.hpp"

namespace base {
namespace {

// Blanks around names, values and comments of a line.
constexpr std::string_view kLineSpace = " \t\r\f\v";

bool is_space(char ch) { return kLineSpace.find(ch) != std::string_view::npos; }

// What may follow a closing quote on its line: blanks and a comment.
bool only_comment_left(std::string_view rest) {
  rest = trim(rest, kLineSpace);
  return rest.empty() || rest.front() == '#';
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  const auto next_line = [&]() {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    return line;
  };

  while (pos < text.size()) {
    std::string_view line = trim(next_line(), kLineSpace);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export") && line.size() > 6 && is_space(line[6])) {
      line = trim(line.substr(6), kLineSpace);
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(line.substr(0, eq), kLineSpace);
    if (name.empty()) return std::nullopt;
    for (char ch : name) {
      if (is_space(ch) || ch == '"' || ch == '\'') return std::nullopt;
    }

    std::string_view rest = trim(line.substr(eq + 1), kLineSpace);
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char quote = rest.front();
      // A quoted value may run over several lines; gather until its closing quote.
      std::string_view raw = line.substr(line.find(quote, eq + 1) + 1);
      std::string joined;
      bool closed = false;
      for (;;) {
        std::size_t i = 0;
        for (; i < raw.size(); ++i) {
          const char ch = raw[i];
          if (quote == '"' && ch == '\\' && i + 1 < raw.size()) {
            const char e = raw[++i];
            switch (e) {
              case 'n':
                joined.push_back('\n');
                break;
              case 'r':
                joined.push_back('\r');
                break;
              case 't':
                joined.push_back('\t');
                break;
              case '"':
              case '\\':
              case '$':
                joined.push_back(e);
                break;
              default:
                joined.push_back('\\');
                joined.push_back(e);
            }
            continue;
          }
          if (ch == quote) {
            closed = true;
            break;
          }
          joined.push_back(ch);
        }
        if (closed) {
          if (!only_comment_left(raw.substr(i + 1))) return std::nullopt;
          break;
        }
        if (pos >= text.size()) return std::nullopt;  // quote never closed
        // `raw` ran to the end of its line: keep the line break and go on.
        if (!joined.empty() && joined.back() == '\r') joined.pop_back();
        joined.push_back('\n');
        raw = next_line();
      }
      value = std::move(joined);
    } else {
      // An unquoted value ends at a comment that follows a blank.
      std::string_view after = line.substr(eq + 1);
      for (std::size_t i = 1; i < after.size(); ++i) {
        if (after[i] == '#' && is_space(after[i - 1])) {
          after = after.substr(0, i);
          break;
        }
      }
      rest = trim(after, kLineSpace);
      value = std::string(rest);
    }
    out.emplace_back(std::string(name), std::move(value));
  }
  return out;
}

std::optional<std::string> read_file(const std::string& path) {
  // Plain reads with their error flags: a directory, a file without read
  // permission or an I/O error is a failed load, never an exception.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"),
                                                          &std::fclose);
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) text.append(buf, n);
  if (std::ferror(f.get())) return std::nullopt;
  return text;
}

bool load_env_file(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return false;
  const auto vars = parse_env(*text);
  if (!vars) return false;
  for (const auto& [name, value] : *vars) {
    // overwrite = 0: a variable set by the caller wins over the file.
    if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
  }
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace base
