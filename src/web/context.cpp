/*
 * Looks up headers with letter case ignored, fills in the reply fields and reads a reply's file
 * slice in bounded pieces. The lookups return views into the stored strings, so a view must not
 * outlive a change to the list it came from. The reply functions only record values in the
 * Context; nothing here sends them.
 */
#include "web/context.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.hpp"

namespace web {
namespace {

// The first match wins, so of repeated fields only the earliest is seen. An empty result can also
// mean a field with an empty value; has_header tells the two apart.
std::string_view find(const std::vector<std::pair<std::string, std::string>>& fields,
                      std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (base::iequals(key, name)) return value;
  }
  return {};
}

}  // namespace

ReplyFile::~ReplyFile() {
  if (fd >= 0) ::close(fd);
}

std::size_t read_piece(const ReplyFile& file, std::uint64_t at, char* out, std::size_t size) {
  if (at >= file.length) return 0;
  // Cannot underflow, since `at` is below the length here: with length 100, `at` 90 and size 64,
  // size becomes 10.
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, file.length - at));
  if (file.held) {
    // A slice reaching past the held contents gives nothing rather than a partial piece, and
    // memcpy never reads beyond the string.
    if (file.offset + at + size > file.held->size()) return 0;
    std::memcpy(out, file.held->data() + file.offset + at, size);
    return size;
  }
  std::size_t got = 0;
  while (got < size) {
    // pread leaves the descriptor's own position alone, so pieces can be read in any order.
    const ssize_t n =
        ::pread(file.fd, out + got, size - got, static_cast<off_t>(file.offset + at + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end here; the caller sees only the short count.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string_view Context::header(std::string_view name) const { return find(headers, name); }

bool Context::has_header(std::string_view name) const {
  return std::ranges::any_of(headers,
                             [&](const auto& field) { return base::iequals(field.first, name); });
}

std::string_view Context::reply_header(std::string_view name) const {
  return find(reply_headers, name);
}

void Context::set_reply_header(std::string name, std::string value) {
  for (auto& field : reply_headers) {
    if (base::iequals(field.first, name)) {
      // Replaces the value in place: the field keeps its position and the spelling of its first
      // name.
      field.second = std::move(value);
      return;
    }
  }
  reply_headers.emplace_back(std::move(name), std::move(value));
}

void reply(Context& c, int status, std::string content_type, std::string body) {
  c.status = status;
  c.content_type = std::move(content_type);
  c.reply_body = std::move(body);
}

void reply_json(Context& c, int status, std::string body) {
  reply(c, status, "application/json", std::move(body));
}

// Leaves status, content type and body as they were; only the failure is recorded.
void reply_unexpected(Context& c, std::string text) { c.failure = std::move(text); }

}  // namespace web
