#include "web/static_gzip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "web/compress.hpp"
#include "web/static_cache.hpp"

namespace web {
namespace {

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

}  // namespace

// The gzip form of the file at `path`: the copy beside it when that is at
// least as new as the file, else a fresh one, stored beside the file where
// the folder is writable and in memory where it is not.
std::shared_ptr<const std::string> gzip_copy(FileCache& cache, const std::string& path,
                                             const struct stat& st, const std::string& plain) {
  const std::string gz_path = path + std::string(kGzipSuffix);
  const FileVersion s = version_of(st);
  struct stat gst {};
  // The copy was written after the file last changed: later than its change
  // time, which a replacement always moves forward.
  if (::lstat(gz_path.c_str(), &gst) == 0 && S_ISREG(gst.st_mode) &&
      nanoseconds(gst.st_mtim) >= s.mtime_ns && nanoseconds(gst.st_mtim) > s.ctime_ns) {
    auto gz = cache.contents(gz_path, gst);
    if (gz && gzip_matches_size(*gz, st.st_size)) return gz;
  }
  if (auto kept = cache.kept_gzip(path, s)) return kept;
  auto packed = zlib_compress(plain, 6, true);
  if (!packed) return nullptr;
  auto data = std::make_shared<const std::string>(std::move(*packed));
  cache.keep_gzip(path, s, write_beside(gz_path, *data) ? nullptr : data);
  return data;
}

}  // namespace web
