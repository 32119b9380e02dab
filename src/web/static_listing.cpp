/*
 * Builds the HTML page for a folder in two passes: the directory is read into a sorted list of
 * names, then each name becomes a link. A name is percent-escaped and then HTML-escaped for its
 * href, but only HTML-escaped as visible text.
 */
#include "web/static_listing.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "web/static_gzip.hpp"

namespace web {
namespace {

void append_url_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes are taken as unsigned so that those above 127 index kHex correctly: a space becomes
  // %20, and a UTF-8 é becomes %C3%A9.
  for (unsigned char ch : s) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/';
    if (plain) {
      out.push_back(char(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
}

bool hidden_from_listing(std::string_view name) {
  if (name == "." || name == "..") return true;
  // Hides "app.js.vexo4d.gz" and "app.js.vexo4d.gz.12.0.tmp", while an ordinary "notes.tmp" stays
  // listed.
  if (name.ends_with(kGzipSuffix)) return true;
  // Temporary names of copies being written.
  return name.ends_with(".tmp") && name.find(std::string(kGzipSuffix) + ".") != name.npos;
}

}  // namespace

std::optional<std::string> listing(const std::string& dir, std::string url_path) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (hidden_from_listing(name)) continue;
    struct stat st {};
    // Flag 0 follows symlinks, so a link to a folder is marked as one; a dangling link fails the
    // call and is listed as a file.
    bool is_dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  // The slash joins folder and name in the links below: "/docs" and "a.txt" give "/docs/a.txt".
  if (url_path.empty() || url_path.back() != '/') url_path.push_back('/');

  std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  base::append_html_escaped(html, url_path);
  html += "</title></head><body><h1>";
  base::append_html_escaped(html, url_path);
  html += "</h1><ul>";
  if (url_path != "/") html += "<li><a href=\"../\">..</a></li>";
  for (const auto& [name, is_dir] : entries) {
    std::string href;
    append_url_escaped(href, url_path + name + (is_dir ? "/" : ""));
    html += "<li><a href=\"";
    base::append_html_escaped(html, href);
    html += "\">";
    base::append_html_escaped(html, name);
    if (is_dir) html += '/';
    html += "</a></li>";
  }
  html += "</ul></body></html>\n";
  return html;
}

}  // namespace web
