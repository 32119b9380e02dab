// One request and its reply as the chain sees them: no sockets, no parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "web/metrics.hpp"

namespace web {

// An unchanging reply prefix shared by many requests, and the memos that
// keep one per list (web/prefix.hpp).
struct Prefix;
struct PrefixMemos;

// A reply body's content coding (web/compress.hpp chooses one).
enum class Encoding { none, br, gzip, deflate };

// What the app knows about a request's caller, in a type the app defines:
// declared here and carried by the request, never looked in by this layer.
// One owner, the request; the app makes it with its own deleter.
struct CallerState;
using CallerStatePtr = std::unique_ptr<CallerState, void (*)(CallerState*)>;

// A reply body that is a slice of a file, sent by the transport piece by
// piece: from contents already held in memory (shared, never copied per
// request) or read from an open file, so a slow reader holds one piece.
struct ReplyFile {
  std::shared_ptr<const std::string> held;  // set: the file's contents (or its gzip copy)
  int fd = -1;                              // else: an open file, closed with this
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  ReplyFile() = default;
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;
  ~ReplyFile();
};

// Up to `size` bytes of the slice from `at` (counted within the slice) into
// `out`. Fewer than asked (short of the slice's end) means the file was cut
// short while being sent.
std::size_t read_piece(const ReplyFile& file, std::uint64_t at, char* out, std::size_t size);

struct Context {
  // --- request (filled by the transport, read-only afterwards) ---
  std::string method;  // as sent, e.g. "POST"
  std::string target;  // as sent, with query
  std::string path;    // target without the query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer_ip;  // peer address, no port
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // --- reply (written by the chain) ---
  int status = 200;
  std::string content_type;  // empty: "text/plain; charset=utf-8"
  std::vector<std::pair<std::string, std::string>> reply_headers;
  std::string reply_body;
  // When set, the body is this prefix followed by reply_body (the request's
  // own tail), and the two go out as they are, never joined. The compression
  // stage may code it: then `prefix_coding` names the prefix's coded form
  // that goes out and reply_body holds the coded rest (web/prefix.hpp).
  std::shared_ptr<const Prefix> reply_prefix;
  Encoding prefix_coding = Encoding::none;
  // When set, the body is this slice of a file and reply_body is empty.
  std::shared_ptr<const ReplyFile> reply_file;

  // --- request-local values ---
  // The guard keeps the checked token's claims (the JSON text of its second
  // segment) here; the web layer never looks at it.
  std::string jwt_claims;
  bool has_jwt = false;
  // What the app knows about the caller: a route's local answer may leave
  // here what the guard needs before it runs, and the guard what it found.
  // Empty until the app sets it.
  CallerStatePtr caller{nullptr, nullptr};
  // The web runtime's prefix memos, set by web::handle, for the handlers that
  // reuse a reply's unchanging start (web::prefix_memo).
  PrefixMemos* prefix_memos = nullptr;
  // A failure the app had in hand (web::reply_unexpected); the chain answers
  // it as it answers an abort.
  std::optional<std::string> failure;
  // What answered: the index of the app's route, or one of the
  // kAnsweredBy... values of web/metrics.hpp. Set by the chain; the counts
  // and the request log read it.
  int answered_by = kAnsweredByNothing;
  // The request's id in the json log format (web/request_log.hpp), set by
  // the chain before any stage runs; empty in the text format.
  std::string request_id;

  // Request header by name, letter case ignored; empty when absent.
  std::string_view header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Reply header by name, letter case ignored; empty when absent.
  std::string_view reply_header(std::string_view name) const;
  void set_reply_header(std::string name, std::string value);
};

// Sets status, content type and body in one go.
void reply(Context& c, int status, std::string content_type, std::string body);
// status + "application/json" + body
void reply_json(Context& c, int status, std::string body);
// Ends the request's answer with a failure nobody could help (a store that
// failed): the chain answers it as it answers an abort, a 500 with `text`
// (or a reference to it, web::unexpected_failure) and `text` in the
// request's log line. The caller returns after it.
void reply_unexpected(Context& c, std::string text);

}  // namespace web
