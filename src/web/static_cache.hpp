// The static files' contents kept in memory: files up to a size, dropped
// after 10 s unused, and compressed copies that could not be stored beside
// their file. An entry holds while its file is the same file (FileVersion).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace web {

// Larger files are not kept: they are sent from the open file piece by
// piece, as they are (never coded per request).
inline constexpr off_t kCacheLimit = 16 * 1024 * 1024;

std::int64_t nanoseconds(const struct timespec& t);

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

FileVersion version_of(const struct stat& st);

// Part of the web runtime (web/runtime.hpp), handed to the static files.
struct FileCache {
  struct Entry {
    FileVersion version;
    std::shared_ptr<const std::string> data;
    std::chrono::steady_clock::time_point last_use;  // unused for the gzip copies
  };

  // The contents of the regular file at `path` whose stat is `st`: the kept
  // copy when it is still that file, else read (and kept when small enough).
  // Null when it cannot be read as that file.
  std::shared_ptr<const std::string> contents(const std::string& path, const struct stat& st);

  // The compressed copy kept in memory for the file at `path`, when it was
  // made from the version `v`; null otherwise.
  std::shared_ptr<const std::string> kept_gzip(const std::string& path, const FileVersion& v);
  // Keeps `data` as that copy, or forgets it when `data` is null.
  void keep_gzip(const std::string& path, const FileVersion& v,
                 std::shared_ptr<const std::string> data);

  std::mutex mu;
  std::map<std::string, Entry, std::less<>> files;
  std::map<std::string, Entry, std::less<>> gzip;  // by the plain file's path
  std::chrono::steady_clock::time_point last_purge{};
};

}  // namespace web
