/*
 * Hands out file contents from memory while a stat of the file matches the version stored with the
 * entry, and otherwise reads the file again, checking that version on the open descriptor. One
 * mutex guards both maps, but files are read outside it, so a slow disk does not hold up other
 * lookups. Callers get shared pointers, so dropping or replacing an entry leaves a text still
 * being sent intact.
 */
#include "web/static_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace web {
namespace {

using Clock = std::chrono::steady_clock;

// Cached contents are dropped after this long without use.
constexpr auto kKeepUnused = std::chrono::seconds(10);

// Drops entries unused for kKeepUnused. Caller holds the lock.
void purge_locked(FileCache& c, Clock::time_point now) {
  // A sweep walks the whole map under the lock, so it runs at most once a second, and only when
  // contents() is called.
  if (now - c.last_purge < std::chrono::seconds(1)) return;
  c.last_purge = now;
  std::erase_if(c.files, [&](const auto& kv) { return now - kv.second.last_use > kKeepUnused; });
}

// An open file, closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, opened without following a symlink in its last component,
// when it is still the version `expect`.
std::optional<std::string> read_all(const std::string& path, const FileVersion& expect) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  // fstat asks about the opened file, not the path, so a file swapped in after the caller's stat
  // is refused.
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
  // A file that shrank during the read would otherwise be returned padded with zero bytes.
  if (got != out.size()) return std::nullopt;
  return out;
}

}  // namespace

std::int64_t nanoseconds(const struct timespec& t) {
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileVersion version_of(const struct stat& st) {
  return {nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), st.st_size, st.st_dev, st.st_ino};
}

std::shared_ptr<const std::string> FileCache::contents(const std::string& path,
                                                       const struct stat& st) {
  const FileVersion s = version_of(st);
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu);
    purge_locked(*this, now);
    auto it = files.find(path);
    if (it != files.end() && it->second.version == s) {
      it->second.last_use = now;
      return it->second.data;
    }
  }
  // Threads that miss together each read the file, and the later store replaces the earlier one.
  auto text = read_all(path, s);
  if (!text) return nullptr;
  auto data = std::make_shared<const std::string>(std::move(*text));
  if (s.size <= kCacheLimit) {
    std::lock_guard lock(mu);
    files[path] = Entry{s, data, now};
  }
  return data;
}

std::shared_ptr<const std::string> FileCache::kept_gzip(const std::string& path,
                                                        const FileVersion& v) {
  std::lock_guard lock(mu);
  auto it = gzip.find(path);
  return it != gzip.end() && it->second.version == v ? it->second.data : nullptr;
}

void FileCache::keep_gzip(const std::string& path, const FileVersion& v,
                          std::shared_ptr<const std::string> data) {
  std::lock_guard lock(mu);
  if (data) {
    // The purge does not visit this map, so the copy stays until it is replaced or erased here.
    gzip[path] = Entry{v, std::move(data), {}};
  } else {
    gzip.erase(path);
  }
}

}  // namespace web
