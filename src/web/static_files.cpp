/*
 * Turns a request path into a reply from the files below a root: the path is resolved, checked to
 * lie inside the root, and answered as a file, a folder's index.html or a listing. File bodies
 * come from the shared cache, or from an open descriptor above kCacheLimit, and go out as a byte
 * range, a kept gzip copy, a plain body for the compression stage or a plain slice. Each failure
 * returns false before the reply is changed, which is what lets later routes run.
 */
#include "web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "web/compress.hpp"
#include "web/page_headers.hpp"
#include "web/static_cache.hpp"
#include "web/static_gzip.hpp"
#include "web/static_listing.hpp"
#include "web/static_mime.hpp"
#include "web/static_paths.hpp"
#include "web/static_ranges.hpp"

namespace web {
namespace {

// The names are spelled out here because strftime would take them from the locale, while HTTP
// dates are English. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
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
    // The last item has no comma after it and leaves the header empty, which ends the loop. "br,
    // gzip" first yields "br" and then " gzip", whose space trim removes.
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = item.find(';');
    auto name = base::trim(item.substr(0, semi));
    if (!base::iequals(name, "gzip") && name != "*") continue;
    if (semi == std::string_view::npos || !coding_refused(item.substr(semi + 1))) return true;
  }
  return false;
}

// The reply shares ownership of the text, so it can still be sent after the cache has dropped the
// entry.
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
  // The path is opened after the caller's stat, so the descriptor is checked against it again.
  // Offset and length are left for serve_file to set.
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
  // Depends on c.content_type, so serve_file must set that before calling.
  return size >= kCompressMinBytes && compressible_type(c.content_type) &&
         choose_encoding(c.header("Accept-Encoding")) != Encoding::none;
}

// Answers from the file at `path` whose stat is `st`. The body is a slice of
// the cached contents (or of the open file when it is too large to keep);
// false when the file could not be read.
bool serve_file(FileCache& cache, Context& c, const std::string& path, const struct stat& st) {
  // Exactly one of these is set once the branches below have passed: data up to kCacheLimit, big
  // above it. Later code tests big or data to tell which.
  std::shared_ptr<const std::string> data;
  std::shared_ptr<ReplyFile> big;
  if (st.st_size <= kCacheLimit) {
    data = cache.contents(path, st);
    if (!data) return false;
  } else {
    big = open_slice(path, st);
    if (!big) return false;
  }
  const auto size = std::uint64_t(st.st_size);
  const MimeType& mime = mime_of(path);
  c.content_type = std::string(mime.type);
  if (c.content_type.starts_with("text/html")) {
    add_console_page_headers(c);
  } else {
    add_static_headers(c);
  }
  c.set_reply_header("Last-Modified", http_date(st.st_mtim.tv_sec));
  c.set_reply_header("Accept-Ranges", "bytes");

  // A Range header rules out the kept gzip copy, since the offsets count bytes of the plain file.
  // When the header is to be ignored (kNone), control falls through to the whole-file reply with
  // status 200.
  if (c.has_header("Range")) {
    ByteRange r;
    switch (parse_range(c.header("Range"), size, r)) {
      case RangeKind::kOne:
        c.status = 206;
        // Both ends are inclusive: first 0 and last 99 of a 1000-byte file give "bytes 0-99/1000"
        // and a length of 100.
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
        // No range is sent, only the real size, from which the client can form a valid request.
        c.set_reply_header("Content-Range", "bytes */" + std::to_string(size));
        c.reply_body.clear();
        return true;
      case RangeKind::kNone:
        break;
    }
  } else if (data && mime.compressible && accepts_gzip(c.header("Accept-Encoding"))) {
    // A null copy is not an error: the plain file is sent below instead.
    if (auto gz = gzip_copy(cache, path, st, *data)) {
      c.status = 200;
      c.set_reply_header("Content-Encoding", "gzip");
      c.set_reply_header("Vary", "Accept-Encoding");
      // Taken before the call, because the order in which arguments are evaluated is not fixed and
      // gz may already be moved from.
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
    // The cached text is shared and const, so the compression stage gets its own copy to replace.
    c.reply_body = *data;
  } else {
    c.reply_file = slice(std::move(data), 0, size);
  }
  return true;
}

}  // namespace

bool serve_static(FileCache& cache, Context& c, const char* root) {
  auto rel = safe_request_path(c.path);
  if (!rel) return false;
  auto root_real = real_path(root);
  if (!root_real) return false;
  auto real = real_path(*root_real + *rel);
  // This check must come before any stat or open of the path, as it is what keeps requests below
  // the root.
  if (!real || !inside(*real, *root_real)) return false;

  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    // The index file is resolved and checked by itself, since it may be a symlink leading out of a
    // folder that passed. If it fails here the folder is listed; if it passes but cannot be read,
    // the request is a miss.
    auto index = real_path(*real + "/index.html");
    struct stat ist {};
    if (index && inside(*index, *root_real) && ::stat(index->c_str(), &ist) == 0 &&
        S_ISREG(ist.st_mode)) {
      return serve_file(cache, c, *index, ist);
    }
    auto page = listing(*real, *rel);
    if (!page) return false;
    c.status = 200;
    c.content_type = "text/html; charset=utf-8";
    add_console_page_headers(c);
    c.reply_body = std::move(*page);
    return true;
  }
  // Devices, sockets and pipes are a miss.
  if (!S_ISREG(st.st_mode)) return false;
  return serve_file(cache, c, *real, st);
}

}  // namespace web
