#include "web/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "web/compress.hpp"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

// Suffix of the compressed copies kept beside the files.
constexpr std::string_view kGzipSuffix = ".vexo4d.gz";
// Cached contents are dropped after this long without use.
constexpr auto kKeepUnused = std::chrono::seconds(10);
// Larger files are not kept: they are sent from the open file piece by
// piece, as they are (never coded per request).
constexpr off_t kCacheLimit = 16 * 1024 * 1024;

std::int64_t nanoseconds(const struct timespec& t) {
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A file's identity for cache validity: a changed file gets a new one. Size
// and modification time alone miss a file replaced by one of the same size
// with an older time (rsync -a, tar, cp -p); the inode and the change time,
// which no copying tool sets back, catch it.
struct FileVersion {
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  off_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileVersion&) const = default;
};

FileVersion version_of(const struct stat& st) {
  return {nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), st.st_size, st.st_dev, st.st_ino};
}

struct CachedFile {
  FileVersion version;
  std::shared_ptr<const std::string> data;
  Clock::time_point last_use;
};

// Compressed copies of files in folders we may not write to.
struct MemoryGzip {
  FileVersion version;
  std::shared_ptr<const std::string> data;
};

struct Cache {
  std::mutex mu;
  std::map<std::string, CachedFile, std::less<>> files;
  std::map<std::string, MemoryGzip, std::less<>> gzip;
  Clock::time_point last_purge{};
};

Cache& cache() {
  static Cache c;
  return c;
}

// Drops entries unused for kKeepUnused. Caller holds the lock.
void purge_locked(Cache& c, Clock::time_point now) {
  if (now - c.last_purge < std::chrono::seconds(1)) return;
  c.last_purge = now;
  std::erase_if(c.files, [&](const auto& kv) { return now - kv.second.last_use > kKeepUnused; });
}

// Opens a file for reading without following a symlink in its last component.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> read_all(const std::string& path, const FileVersion& expect) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || !(version_of(st) == expect)) {
    return std::nullopt;
  }
  std::string out(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  if (got != out.size()) return std::nullopt;
  return out;
}

// The contents of a regular file whose stat is `st`, from the cache when the
// cached copy is still the same file.
std::shared_ptr<const std::string> contents(const std::string& path, const struct stat& st) {
  const FileVersion s = version_of(st);
  auto& c = cache();
  const auto now = Clock::now();
  {
    std::lock_guard lock(c.mu);
    purge_locked(c, now);
    auto it = c.files.find(path);
    if (it != c.files.end() && it->second.version == s) {
      it->second.last_use = now;
      return it->second.data;
    }
  }
  auto text = read_all(path, s);
  if (!text) return nullptr;
  auto data = std::make_shared<const std::string>(std::move(*text));
  if (s.size <= kCacheLimit) {
    std::lock_guard lock(c.mu);
    c.files[path] = CachedFile{s, data, now};
  }
  return data;
}

// --- paths ---

// The decoded request path when it may be looked up below the root: it starts
// with '/', holds no NUL and no ".." segment.
std::optional<std::string> safe_request_path(std::string_view raw) {
  if (raw.empty()) raw = "/";
  if (raw.front() != '/') return std::nullopt;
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
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// --- reply pieces ---

std::string_view extension_of(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

struct MimeType {
  std::string_view ext;
  std::string_view type;
  bool compressible;
};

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

const MimeType& mime_of(std::string_view name) {
  auto ext = extension_of(name);
  for (const auto& m : kMimeTypes) {
    if (base::iequals(m.ext, ext)) return m;
  }
  return kDefaultType;
}

std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// True when Accept-Encoding names gzip (or "*") without q=0.
bool accepts_gzip(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    auto item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    auto name = base::trim(item.substr(0, semi));
    if (!base::iequals(name, "gzip") && name != "*") continue;
    if (semi == std::string_view::npos || !coding_refused(item.substr(semi + 1))) return true;
  }
  return false;
}

// A byte position: digits only, at most 18 of them.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.size() > 18) return false;
  const auto n = base::whole_number(s, 0, 999'999'999'999'999'999);
  if (n) out = *n;
  return n.has_value();
}

struct ByteRange {
  std::uint64_t first = 0, last = 0;  // inclusive
};

enum class RangeKind { kNone, kOne, kUnsatisfiable };

// Reads a Range header for a file of `size` bytes. Anything other than one
// well-formed byte range (several ranges, other units, bad syntax) is served
// as the whole file.
RangeKind parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  header = base::trim(header);
  if (header.substr(0, 6) != "bytes=") return RangeKind::kNone;
  auto spec = base::trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  auto a = base::trim(spec.substr(0, dash)), b = base::trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    std::uint64_t n = 0;
    if (!parse_number(b, n)) return RangeKind::kNone;
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    out = {size - std::min(n, size), size - 1};
    return RangeKind::kOne;
  }
  if (!parse_number(a, first)) return RangeKind::kNone;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!parse_number(b, last) || last < first) return RangeKind::kNone;
    if (size > 0) last = std::min(last, size - 1);
  }
  if (first >= size) return RangeKind::kUnsatisfiable;
  out = {first, last};
  return RangeKind::kOne;
}

std::optional<std::string> gzip_compress(std::string_view in) {
  try {
    return base::deflate_all(in, 6, 15 + 16);
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The gzip trailer ends with the uncompressed size modulo 2^32.
bool gzip_matches_size(const std::string& gz, off_t size) {
  if (gz.size() < 18) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 4);
  std::uint32_t isize = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                        std::uint32_t(p[3]) << 24;
  return isize == std::uint32_t(std::uint64_t(size) & 0xffffffffu);
}

// Writes `data` to `path` through a temporary name, so readers never see a
// half-written copy. False where the folder is not writable.
bool write_beside(const std::string& path, const std::string& data) {
  static std::atomic<unsigned> seq{0};
  std::string tmp = path + "." + std::to_string(::getpid()) + "." + std::to_string(seq++) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// The gzip form of the file at `path`: the copy beside it when that is at
// least as new as the file, else a fresh one, stored beside the file where
// the folder is writable and in memory where it is not.
std::shared_ptr<const std::string> gzip_copy(const std::string& path, const struct stat& st,
                                             const std::string& plain) {
  const std::string gz_path = path + std::string(kGzipSuffix);
  const FileVersion s = version_of(st);
  struct stat gst {};
  // The copy was written after the file last changed: later than its change
  // time, which a replacement always moves forward.
  if (::lstat(gz_path.c_str(), &gst) == 0 && S_ISREG(gst.st_mode) &&
      nanoseconds(gst.st_mtim) >= s.mtime_ns && nanoseconds(gst.st_mtim) > s.ctime_ns) {
    auto gz = contents(gz_path, gst);
    if (gz && gzip_matches_size(*gz, st.st_size)) return gz;
  }
  auto& c = cache();
  {
    std::lock_guard lock(c.mu);
    auto it = c.gzip.find(path);
    if (it != c.gzip.end() && it->second.version == s) return it->second.data;
  }
  auto packed = gzip_compress(plain);
  if (!packed) return nullptr;
  auto data = std::make_shared<const std::string>(std::move(*packed));
  if (write_beside(gz_path, *data)) {
    std::lock_guard lock(c.mu);
    c.gzip.erase(path);
  } else {
    std::lock_guard lock(c.mu);
    c.gzip[path] = MemoryGzip{s, data};
  }
  return data;
}

void append_url_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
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
  if (name.ends_with(kGzipSuffix)) return true;
  // Temporary names of copies being written.
  return name.ends_with(".tmp") && name.find(std::string(kGzipSuffix) + ".") != name.npos;
}

// A listing page of the directory `dir`, requested as `url_path` (decoded).
std::optional<std::string> listing(const std::string& dir, std::string url_path) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, bool>> entries;  // name, is directory
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (hidden_from_listing(name)) continue;
    struct stat st {};
    bool is_dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(std::string(name), is_dir);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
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

std::shared_ptr<const ReplyFile> slice(std::shared_ptr<const std::string> held,
                                       std::uint64_t offset, std::uint64_t length) {
  auto file = std::make_shared<ReplyFile>();
  file->held = std::move(held);
  file->offset = offset;
  file->length = length;
  return file;
}

// An open file still the one `st` describes, for files too large to keep.
std::shared_ptr<ReplyFile> open_slice(const std::string& path, const struct stat& st) {
  auto file = std::make_shared<ReplyFile>();
  file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat now {};
  if (file->fd < 0 || ::fstat(file->fd, &now) != 0 || !S_ISREG(now.st_mode) ||
      !(version_of(now) == version_of(st))) {
    return nullptr;
  }
  return file;
}

// True when the compression stage will code this whole-file reply: it then
// needs the body itself, not a slice.
bool stage_compresses(const Context& c, std::uint64_t size) {
  return size >= kCompressMinBytes && compressible_type(c.content_type) &&
         choose_encoding(c.header("Accept-Encoding")) != Encoding::none;
}

// Answers from the file at `path` whose stat is `st`. The body is a slice of
// the cached contents (or of the open file when it is too large to keep);
// false when the file could not be read.
bool serve_file(Context& c, const std::string& path, const struct stat& st) {
  std::shared_ptr<const std::string> data;
  std::shared_ptr<ReplyFile> big;
  if (st.st_size <= kCacheLimit) {
    data = contents(path, st);
    if (!data) return false;
  } else {
    big = open_slice(path, st);
    if (!big) return false;
  }
  const auto size = std::uint64_t(st.st_size);
  const MimeType& mime = mime_of(path);
  c.content_type = std::string(mime.type);
  c.set_reply_header("Last-Modified", http_date(st.st_mtim.tv_sec));
  c.set_reply_header("Accept-Ranges", "bytes");

  if (c.has_header("Range")) {
    ByteRange r;
    switch (parse_range(c.header("Range"), size, r)) {
      case RangeKind::kOne:
        c.status = 206;
        c.set_reply_header("Content-Range", "bytes " + std::to_string(r.first) + "-" +
                                                std::to_string(r.last) + "/" +
                                                std::to_string(size));
        if (big) {
          big->offset = r.first;
          big->length = r.last - r.first + 1;
          c.reply_file = std::move(big);
        } else {
          c.reply_file = slice(data, r.first, r.last - r.first + 1);
        }
        return true;
      case RangeKind::kUnsatisfiable:
        c.status = 416;
        c.content_type.clear();
        c.set_reply_header("Content-Range", "bytes */" + std::to_string(size));
        c.reply_body.clear();
        return true;
      case RangeKind::kNone:
        break;
    }
  } else if (data && mime.compressible && accepts_gzip(c.header("Accept-Encoding"))) {
    if (auto gz = gzip_copy(path, st, *data)) {
      c.status = 200;
      c.set_reply_header("Content-Encoding", "gzip");
      c.set_reply_header("Vary", "Accept-Encoding");
      const auto gz_size = gz->size();
      c.reply_file = slice(std::move(gz), 0, gz_size);
      return true;
    }
  }
  c.status = 200;
  if (big) {
    // Too large to code per request: sent as it is.
    big->length = size;
    c.reply_file = std::move(big);
  } else if (stage_compresses(c, size)) {
    c.reply_body = *data;
  } else {
    c.reply_file = slice(std::move(data), 0, size);
  }
  return true;
}

}  // namespace

bool serve_static(Context& c, const char* root) {
  auto rel = safe_request_path(c.path);
  if (!rel) return false;
  auto root_real = real_path(root);
  if (!root_real) return false;
  auto real = real_path(*root_real + *rel);
  if (!real || !inside(*real, *root_real)) return false;

  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    auto index = real_path(*real + "/index.html");
    struct stat ist {};
    if (index && inside(*index, *root_real) && ::stat(index->c_str(), &ist) == 0 &&
        S_ISREG(ist.st_mode)) {
      return serve_file(c, *index, ist);
    }
    auto page = listing(*real, *rel);
    if (!page) return false;
    c.status = 200;
    c.content_type = "text/html; charset=utf-8";
    c.reply_body = std::move(*page);
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  return serve_file(c, *real, st);
}

}  // namespace web
