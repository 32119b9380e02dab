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

// The file's text, one line at a time (without its line break).
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  std::string_view next() {
    const std::size_t end = text_.find('\n', pos_);
    const std::string_view line =
        text_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A line without its leading "export ".
std::string_view without_export(std::string_view line) {
  if (line.starts_with("export") && line.size() > 6 && is_space(line[6])) {
    return trim(line.substr(6), kLineSpace);
  }
  return line;
}

// The name before `eq`: not empty, without blanks or quotes.
std::optional<std::string_view> name_before(std::string_view line, std::size_t eq) {
  const std::string_view name = trim(line.substr(0, eq), kLineSpace);
  if (name.empty()) return std::nullopt;
  for (char ch : name) {
    if (is_space(ch) || ch == '"' || ch == '\'') return std::nullopt;
  }
  return name;
}

// What the escape `\e` inside double quotes stands for; one it does not know
// stays as written.
void append_escape(char e, std::string& out) {
  switch (e) {
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case '"':
    case '\\':
    case '$':
      out.push_back(e);
      break;
    default:
      out.push_back('\\');
      out.push_back(e);
  }
}

// Appends `raw` up to the closing `quote`; the position just past that quote,
// or npos when `raw` ends first.
std::size_t append_until_quote(std::string_view raw, char quote, std::string& out) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    if (quote == '"' && ch == '\\' && i + 1 < raw.size()) {
      append_escape(raw[++i], out);
    } else if (ch == quote) {
      return i + 1;
    } else {
      out.push_back(ch);
    }
  }
  return std::string_view::npos;
}

// A quoted value, `raw` being what follows its opening quote. It may run over
// several lines, taken from `lines` until its closing quote, after which only
// a comment may follow.
std::optional<std::string> quoted_value(std::string_view raw, char quote, Lines& lines) {
  std::string value;
  for (;;) {
    const std::size_t past = append_until_quote(raw, quote, value);
    if (past != std::string_view::npos) {
      if (!only_comment_left(raw.substr(past))) return std::nullopt;
      return value;
    }
    if (lines.done()) return std::nullopt;  // quote never closed
    // `raw` ran to the end of its line: keep the line break and go on.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    value.push_back('\n');
    raw = lines.next();
  }
}

// An unquoted value: it ends at a comment that follows a blank.
std::string unquoted_value(std::string_view after) {
  for (std::size_t i = 1; i < after.size(); ++i) {
    if (after[i] == '#' && is_space(after[i - 1])) {
      after = after.substr(0, i);
      break;
    }
  }
  return std::string(trim(after, kLineSpace));
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> parse_env(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  Lines lines(text);
  while (!lines.done()) {
    std::string_view line = trim(lines.next(), kLineSpace);
    if (line.empty() || line.front() == '#') continue;
    line = without_export(line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto name = name_before(line, eq);
    if (!name) return std::nullopt;

    const std::string_view rest = trim(line.substr(eq + 1), kLineSpace);
    std::optional<std::string> value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      value = quoted_value(rest.substr(1), rest.front(), lines);
    } else {
      value = unquoted_value(line.substr(eq + 1));
    }
    if (!value) return std::nullopt;
    out.emplace_back(std::string(*name), std::move(*value));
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
