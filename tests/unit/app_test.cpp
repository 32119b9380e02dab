// The chain without sockets: route matching and the HTTP layer's own replies,
// the request log line, and the compression stage.
#include "web/app.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "web/compress.hpp"
#include "web/context.hpp"
#include "web/request_log.hpp"
#include "web/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Builds a context by hand, as if a request had been read. The path is the target up to its first
// question mark, so "/api/login?x=1" gives "/api/login"; without one, find returns npos and substr
// keeps the whole target. With no headers given there is no Accept-Encoding.
web::Context request(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  web::Context c;
  c.method = std::move(method);
  c.target = std::move(target);
  c.path = c.target.substr(0, c.target.find('?'));
  c.headers = std::move(headers);
  c.peer_ip = "127.0.0.1";
  return c;
}

void reply_text(web::Context& c, std::string text) { web::reply(c, 200, "", std::move(text)); }

// The routes the tests share, built once at the first call and const after that. The handlers
// capture nothing, so no test can change what another one sees. Each answer has its own text,
// which lets a test tell from the body alone whether the guard, the handler or the local answer
// spoke.
const web::App& test_app() {
  static const web::App app{{
      {{"POST"}, "/api/login", {}, [](web::Context& c) { reply_text(c, "login"); }},
      {{"POST"},
       "/api/refuse",
       [](web::Context& c) {
         // The guard has to write the reply itself before it returns false, since that reply is
         // what the client gets.
         web::reply_json(c, 401, R"({"status":401})");
         return false;
       },
       [](web::Context& c) { reply_text(c, "handler ran"); },
       web::Runs::Blocking,
       [](web::Context&, web::Done done) {
         // The reply is not written here: done is handed a function that writes it later, in the
         // handler's place. The next route passes nullptr instead, for a try that came to nothing.
         done([](web::Context& c) { reply_text(c, "local answer"); });
       }},
      {{"POST"},
       "/api/tried",
       {},
       [](web::Context& c) { reply_text(c, "handler ran"); },
       web::Runs::Blocking,
       [](web::Context&, web::Done done) { done(nullptr); }},
      {{"PATCH", "POST", "GET"}, "/api/many", {}, [](web::Context& c) { reply_text(c, "many"); }},
      {{"POST"},
       "/api/abort",
       {},
       [](web::Context&) { base::abort_request("Table 'x' doesn't exist"); }},
      {{"POST"},
       "/api/fault",
       {},
       [](web::Context&) { throw std::out_of_range("index 40 out of range"); }},
      {{"POST"}, "/api/odd", {}, [](web::Context&) { throw 42; }},
      // A failure in hand, as a value: what was written before it goes.
      {{"POST"},
       "/api/failed",
       {},
       [](web::Context& c) {
         // A finished 402-byte JSON reply stands before the failure, so the tests can show that
         // both its body and its content type are replaced.
         web::reply_json(c, 200, "[" + std::string(400, '1') + "]");
         web::reply_unexpected(c, "Table 'y' doesn't exist");
       }},
      {{"POST"},
       "/api/guardfail",
       [](web::Context& c) {
         // Unlike the refusal above, this guard fails while deciding: it also returns false, but
         // the reply expected is a 500 and not a 401.
         web::reply_unexpected(c, "access: the facts cannot be read");
         return false;
       },
       [](web::Context& c) { reply_text(c, "handler ran"); }},
      {{"POST"},
       "/api/big",
       {},
       [](web::Context& c) { web::reply_json(c, 200, "[" + std::string(400, '1') + "]"); }},
      {{"POST"},
       "/api/bigabort",
       {},
       [](web::Context&) { base::abort_request(std::string(400, 'e')); }},
  }};
  return app;
}

// What the chain's stages use: the log clock, the monitor, the caches.
web::Runtime& test_web() {
  // hide_failure_texts is left at its default here, and the tests that expect the failure text in
  // the body depend on that default showing it.
  static web::Runtime web({.store = {.usual = 1, .most = 1}, .disk = {.usual = 1, .most = 1}});
  return web;
}

// Takes the context by value and returns it once handle has filled in the reply, so a test can
// pass a temporary and inspect the result. No local answer is passed, so a matched route runs its
// own handler if the guard lets it.
web::Context run(web::Context c) {
  web::handle(test_web(), test_app(), c);
  return c;
}

TEST(Routes, MatchIgnoringCaseAndTrailingSlashes) {
  for (const char* target : {"/api/login", "/API/LOGIN/", "/Api/Login//", "/api/login?x=1"}) {
    const auto c = run(request("POST", target));
    EXPECT_EQ(c.status, 200) << target;
    EXPECT_EQ(c.reply_body, "login") << target;
  }
}

TEST(Routes, NoMatchIsNotFoundWithMethodAndPathAsSent) {
  // Matching ignores case and trailing slashes, but the reply must not show the normalised form:
  // the capital N and the last slash come back, and only the query is dropped.
  auto c = run(request("POST", "/api/Nothing/?q=1"));
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(c.reply_body, "Cannot POST /api/Nothing/");
  EXPECT_EQ(c.content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(c.reply_header("Allow").empty());

  // The path goes back to the client: markup in it is escaped.
  c = run(request("POST", "/<script>&\"'"));
  EXPECT_EQ(c.reply_body, "Cannot POST /&lt;script&gt;&amp;&#34;&#39;");
}

// /api/many lists PATCH, POST, GET, yet Allow must read GET, POST, PATCH, so the order in the
// table has no effect. /dashboard is not in the test table at all; its 405 shows that handle knows
// that path by itself.
TEST(Routes, OtherMethodIsNotAllowedWithAllowInFixedOrder) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  for (const Case& k :
       {Case{"GET", "/api/login", "POST"}, Case{"PUT", "/API/LOGIN/", "POST"},
        Case{"HEAD", "/api/login", "POST"}, Case{"DELETE", "/api/many", "GET, POST, PATCH"},
        Case{"POST", "/dashboard", "GET"}, Case{"HEAD", "/Dashboard/", "GET"}}) {
    const auto c = run(request(k.method, k.path));
    EXPECT_EQ(c.status, 405) << k.method << " " << k.path;
    EXPECT_EQ(c.reply_body, "Method Not Allowed");
    EXPECT_EQ(c.reply_header("Allow"), k.allow) << k.method << " " << k.path;
  }
}

TEST(Routes, GuardThatRefusesKeepsItsReplyAndStopsTheHandler) {
  const auto c = run(request("POST", "/api/refuse"));
  EXPECT_EQ(c.status, 401);
  EXPECT_EQ(c.reply_body, R"({"status":401})");
  EXPECT_EQ(c.content_type, "application/json");
}

TEST(Routes, FirstTryOnlyForItsRouteAndMethodAndStillGuarded) {
  struct Case {
    const char* method;
    const char* path;
    bool has_try;
  };
  for (const Case& k : {Case{"POST", "/api/refuse", true}, Case{"POST", "/API/Tried/", true},
                        Case{"POST", "/api/login", false}, Case{"GET", "/api/refuse", false},
                        Case{"POST", "/api/nothing", false}}) {
    // A lookup only, nothing is run. It finds the route as the chain does, so "/API/Tried/"
    // counts, while a route without a local try, another method or an unknown path all give null.
    EXPECT_EQ(web::find_local(test_app(), request(k.method, k.path)) != nullptr, k.has_try)
        << k.method << " " << k.path;
  }
  // What a local answer gives runs in the handler's place, behind the guard.
  web::Context refused = request("POST", "/api/refuse");
  // The fourth argument stands in for the route's handler. The guard still runs first, so its 401
  // must win over the answer passed in.
  web::handle(test_web(), test_app(), refused,
              [](web::Context& c) { reply_text(c, "local answer"); });
  EXPECT_EQ(refused.status, 401);
  web::Context tried = request("POST", "/api/tried");
  web::handle(test_web(), test_app(), tried,
              [](web::Context& c) { reply_text(c, "local answer"); });
  EXPECT_EQ(tried.reply_body, "local answer");
}

// Covers the ways a request can fail: an abort, a standard exception, a thrown int, a failure
// reported as a value and one inside a guard. The int carries no message, hence the fixed text
// "unknown failure".
TEST(Recovery, AnyFailureBecomesAPlainText500AndServingGoesOn) {
  struct Case {
    const char* path;
    const char* text;
  };
  for (const Case& k :
       {Case{"/api/abort", "Table 'x' doesn't exist"}, Case{"/api/fault", "index 40 out of range"},
        Case{"/api/odd", "unknown failure"}, Case{"/api/failed", "Table 'y' doesn't exist"},
        Case{"/api/guardfail", "access: the facts cannot be read"}}) {
    const auto c = run(request("POST", k.path));
    EXPECT_EQ(c.status, 500) << k.path;
    EXPECT_EQ(c.reply_body, k.text);
    EXPECT_EQ(c.content_type, "text/plain; charset=utf-8");
  }
  // The same runtime and routes must still answer after the five failures above.
  EXPECT_EQ(run(request("POST", "/api/login")).reply_body, "login");
}

// With failure texts hidden (the server under enforce), a 500 shows only a
// reference, and the request's log line holds that reference with the text;
// the other error replies are as they were.
TEST(Recovery, HiddenFailureTextsShowAReferenceThatTheLogLineHolds) {
  // A runtime of its own, so that the setting does not reach the tests that use test_web.
  web::Runtime hiding({.store = {.usual = 1, .most = 1},
                       .disk = {.usual = 1, .most = 1},
                       .hide_failure_texts = true});
  const auto run_hidden = [&](web::Context c) {
    web::handle(hiding, test_app(), c);
    return c;
  };
  // Used with regex_match, which must cover the whole body, so a reply that also held the failure
  // text would not pass. The group captures the eight lowercase hex digits to look for in the log.
  const std::regex shown(R"(Internal Server Error \(ref ([0-9a-f]{8})\))");
  std::set<std::string> refs;
  struct Case {
    const char* path;
    const char* text;
  };
  for (const Case& k :
       {Case{"/api/abort", "Table 'x' doesn't exist"}, Case{"/api/fault", "index 40 out of range"},
        Case{"/api/odd", "unknown failure"}, Case{"/api/failed", "Table 'y' doesn't exist"},
        Case{"/api/guardfail", "access: the facts cannot be read"}}) {
    // Each path fails twice, to show that a repeat of the same failure gets a new reference.
    for (int i = 0; i < 2; ++i) {
      // The log line has to reach stderr before handle returns, or the capture misses it. The
      // capture is closed before the ASSERT below, which may leave the test early and would
      // otherwise keep stderr redirected.
      testing::internal::CaptureStderr();
      const auto c = run_hidden(request("POST", k.path));
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(c.status, 500) << k.path;
      EXPECT_EQ(c.content_type, "text/plain; charset=utf-8");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(c.reply_body, m, shown)) << c.reply_body;
      EXPECT_NE(log.find("ref " + m[1].str() + ": " + k.text), std::string::npos) << log;
      refs.insert(m[1].str());
    }
  }
  // The set drops duplicates, so five paths times two rounds give 10 only if no reference was
  // repeated.
  EXPECT_EQ(refs.size(), 10u);  // one per failure
  EXPECT_EQ(run_hidden(request("POST", "/api/nothing")).reply_body, "Cannot POST /api/nothing");
  EXPECT_EQ(run_hidden(request("GET", "/api/login")).reply_body, "Method Not Allowed");
}

// A matched route here goes to the store pool. A GET or HEAD without a matching route goes to the
// disk pool, even where the path exists for POST only, as with GET /api/login. Other methods
// without a match, and /dashboard, need no worker and give nullopt.
TEST(Routes, OnlyWhatMayBlockGoesToAWorkerAndDiskWorkNeverWaitsOnTheStores) {
  using web::Pool;
  struct Case {
    const char* method;
    const char* path;
    std::optional<Pool> pool;
  };
  for (const Case& k :
       {Case{"POST", "/api/login", Pool::Store}, Case{"POST", "/API/LOGIN/", Pool::Store},
        Case{"GET", "/anything", Pool::Disk}, Case{"HEAD", "/", Pool::Disk},
        Case{"GET", "/api/login", Pool::Disk}, Case{"POST", "/api/nothing", std::nullopt},
        Case{"DELETE", "/api/login", std::nullopt}, Case{"GET", "/dashboard", std::nullopt},
        Case{"HEAD", "/Dashboard/", std::nullopt}}) {
    EXPECT_EQ(web::worker_pool(test_app(), request(k.method, k.path)), k.pool)
        << k.method << " " << k.path;
  }
}

// Decodes into a fixed 64 KiB buffer, far more than the bodies used here. Bad input or a larger
// result gives a marker text, which then shows up in the failed comparison.
std::string brotli_decode(const std::string& in) {
  std::string out(64 * 1024, '\0');
  // Goes in as the room available and comes back as the number of bytes decoded, which the resize
  // below needs.
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "<brotli failed>";
  }
  out.resize(size);
  return out;
}

// window 31: gzip framing, 15: zlib framing ("deflate").
std::string zlib_decode(const std::string& in, int window) {
  // The zeroed struct matters: inflateInit2 reads the allocator fields, and null there selects
  // zlib's own allocator.
  z_stream zs{};
  if (inflateInit2(&zs, window) != Z_OK) return "<init failed>";
  std::string out(64 * 1024, '\0');
  // zlib's input pointer is not const by default, but inflate only reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // With Z_FINISH one call must do all the work. Z_STREAM_END comes only when the stream is
  // complete and its checksum agrees, so cut-off input or a full buffer ends in the marker text.
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<inflate failed>";
}

// br is preferred to gzip and gzip to deflate, whatever order the header has. Names are compared
// whole and without case, so "brotli, xgzip" offers nothing known. A weight of zero, also written
// 0.000, rules a coding out, while 0.1 is enough to allow it.
TEST(Compression, ChoiceByAcceptEncoding) {
  using web::Encoding;
  struct Case {
    const char* header;
    Encoding want;
  };
  for (const Case& k :
       {Case{"gzip, deflate, br", Encoding::br}, Case{"gzip, br", Encoding::br},
        Case{"deflate, gzip", Encoding::gzip}, Case{"GZIP", Encoding::gzip},
        Case{"deflate", Encoding::deflate}, Case{"", Encoding::none},
        Case{"identity", Encoding::none}, Case{"brotli, xgzip", Encoding::none},
        Case{"br;q=0, gzip;q=0.5", Encoding::gzip}, Case{"br; q=0.000, gzip;q=0", Encoding::none},
        Case{"br;q=0.1", Encoding::br}}) {
    EXPECT_EQ(web::choose_encoding(k.header), k.want) << k.header;
  }
}

TEST(Compression, EachCodingRoundTrips) {
  // 311 bytes, above the size where compression starts, and repetitive enough that each coding
  // makes it smaller.
  const std::string body = "{\"list\":[" + std::string(300, '7') + "]}";
  struct Case {
    const char* accept;
    const char* coding;
  };
  for (const Case& k : {Case{"gzip, br", "br"}, Case{"gzip", "gzip"}, Case{"deflate", "deflate"}}) {
    auto c = request("POST", "/api/x", {{"Accept-Encoding", k.accept}});
    web::reply_json(c, 200, body);
    web::compress_reply(c);
    // ASSERT, because the decoder below is picked by the expected coding and would mean nothing on
    // a reply coded otherwise.
    ASSERT_EQ(c.reply_header("Content-Encoding"), k.coding);
    EXPECT_EQ(c.reply_header("Vary"), "Accept-Encoding");
    EXPECT_LT(c.reply_body.size(), body.size());
    const std::string back = std::string(k.coding) == "br"     ? brotli_decode(c.reply_body)
                             : std::string(k.coding) == "gzip" ? zlib_decode(c.reply_body, 31)
                                                               : zlib_decode(c.reply_body, 15);
    EXPECT_EQ(back, body) << k.coding;
  }
}

// The limit is 200 bytes inclusive: 199 stays as it is, 200 is compressed. An empty type counts as
// compressible, png and mp4 do not, and a reply that already has a coding is not coded again.
TEST(Compression, ThresholdTypeAndExistingCoding) {
  struct Case {
    std::size_t size;
    const char* type;
    const char* existing;
    bool compressed;
  };
  for (const Case& k :
       {Case{150, "application/json", "", false}, Case{199, "application/json", "", false},
        Case{200, "application/json", "", true}, Case{300, "", "", true},
        Case{300, "text/html; charset=utf-8", "", true}, Case{300, "image/svg+xml", "", true},
        Case{300, "font/woff2", "", true}, Case{300, "image/png", "", false},
        Case{300, "video/mp4", "", false}, Case{300, "application/json", "gzip", false}}) {
    auto c = request("GET", "/x", {{"Accept-Encoding", "br"}});
    web::reply(c, 200, k.type, std::string(k.size, 'a'));
    if (*k.existing) c.set_reply_header("Content-Encoding", k.existing);
    web::compress_reply(c);
    // A changed size is the sign of compression; a run of one letter is sure to shrink.
    EXPECT_EQ(c.reply_body.size() != k.size, k.compressed) << k.size << " " << k.type;
  }
}

TEST(Compression, VaryKeepsWhatTheReplyAlreadyNamed) {
  // The name is appended to what is there, unless it is already listed in any case; then the
  // header keeps its exact spelling.
  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"Origin", "Origin, Accept-Encoding"},
           {"origin, accept-encoding", "origin, accept-encoding"}}) {
    auto c = request("GET", "/x", {{"Accept-Encoding", "gzip"}});
    web::reply(c, 200, "text/css", std::string(300, 'a'));
    c.set_reply_header("Vary", before);
    web::compress_reply(c);
    EXPECT_EQ(c.reply_header("Vary"), after);
  }
}

TEST(Compression, StageRunsAfterTheRouteButNeverOnErrors) {
  auto ok = run(request("POST", "/api/big", {{"Accept-Encoding", "gzip, br"}}));
  EXPECT_EQ(ok.reply_header("Content-Encoding"), "br");
  EXPECT_EQ(brotli_decode(ok.reply_body), "[" + std::string(400, '1') + "]");

  // The 400-byte error text is over the size limit, so it is the failure, not the length, that
  // keeps it uncompressed.
  auto failed = run(request("POST", "/api/bigabort", {{"Accept-Encoding", "gzip, br"}}));
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(failed.reply_header("Content-Encoding").empty());
  EXPECT_EQ(failed.reply_body, std::string(400, 'e'));
}

TEST(LogLine, PlainFormTable) {
  struct Case {
    web::LogFields f;
    std::string want;
  };
  // Durations are rounded to the millisecond first: 1204499us becomes 1204 ms, written 1.204s, and
  // 400us becomes 0s. In the last case the raw path has 7 characters, so 20 spaces fill the field
  // of 27; with the space that ends the column that makes 21, although only "/ab" is left to see.
  const Case cases[] = {
      {{"13:45:07", 200, 12ms, "127.0.0.1", "POST", "/api/login", false, ""},
       "13:45:07 | 200 |    12ms |       127.0.0.1 | POST    | /api/login                  \n"},
      // rounded to the millisecond
      {{"13:45:07", 404, 1204499us, "10.1.2.3", "GET", "/x", false, ""},
       "13:45:07 | 404 |  1.204s |        10.1.2.3 | GET     | /x                          \n"},
      {{"00:00:00", 200, 400us, "1.1.1.1", "OPTIONS", "/", false, ""},
       "00:00:00 | 200 |      0s |         1.1.1.1 | OPTIONS | /                           \n"},
      {{"00:00:00", 500, 3ms, "1.1.1.1", "POST", "/api/savegeneratorvexonight", true, "db down"},
       "00:00:00 | 500 |     3ms |         1.1.1.1 | POST    | /api/savegeneratorvexonight  | "
       "db down\n"},
      // a path longer than the field is written whole
      {{"00:00:00", 99, 0ns, "1.1.1.1", "CONNECT", "/a-very-long-path-beyond-the-field", false, ""},
       "00:00:00 |  99 |      0s |         1.1.1.1 | CONNECT | /a-very-long-path-beyond-the-field "
       "\n"},
      // one request, one line
      {{"00:00:00", 500, 0ns, "1.1.1.1", "POST", "/p", true, "two\nlines\x1b[2J"},
       "00:00:00 | 500 |      0s |         1.1.1.1 | POST    | /p                           | "
       "two\\nlines\\x1b[2J\n"},
      // an escape a field brought is taken out, the padding kept as counted
      {{"00:00:00", 200, 0ns, "1.1.1.1", "GET", "/a\x1b[2Jb", false, ""},
       "00:00:00 | 200 |      0s |         1.1.1.1 | GET     | /ab" + std::string(21, ' ') + "\n"},
  };
  for (const auto& k : cases) EXPECT_EQ(web::format_log_line(k.f, 27, false), k.want);
}

TEST(LogLine, Colours) {
  // The error text "e" is passed every time, but must appear only when the flag is set.
  const auto line = [](int status, const char* method, bool error = false) {
    return web::format_log_line({"12:00:00", status, 0ns, "::1", method, "/", error, "e"}, 15,
                                true);
  };
  EXPECT_EQ(line(200, "GET"),
            "12:00:00 |\x1b[92m 200 \x1b[0m|      0s |             ::1 |\x1b[96m GET     "
            "\x1b[0m| /               \n");
  struct Case {
    int status;
    const char* method;
    const char* status_sgr;
    const char* method_sgr;
  };
  // The status colour goes by the hundreds: 2xx is 92, 3xx 94, 4xx 93, and the rest, 101 as well
  // as 500, 91. A method without a colour of its own, such as TRACE, gets 0, the plain reset.
  for (const Case& k : {Case{299, "POST", "92", "92"}, Case{301, "PUT", "94", "93"},
                        Case{404, "DELETE", "93", "91"}, Case{500, "PATCH", "91", "97"},
                        Case{101, "HEAD", "91", "95"}, Case{200, "OPTIONS", "92", "94"},
                        Case{200, "TRACE", "92", "0"}}) {
    const auto got = line(k.status, k.method);
    // The bar in front ties the code to its column, so a method's colour cannot pass for the
    // status colour.
    EXPECT_NE(got.find("|\x1b[" + std::string(k.status_sgr) + "m "), std::string::npos) << got;
    EXPECT_NE(got.find("|\x1b[" + std::string(k.method_sgr) + "m " + k.method), std::string::npos)
        << got;
  }
  EXPECT_NE(line(500, "POST", true).find("\x1b[91m | e\x1b[0m\n"), std::string::npos);
  // Without its escapes the coloured line must equal the plain one, so colour may not shift the
  // columns.
  EXPECT_EQ(web::strip_escapes(line(500, "POST", true)),
            web::format_log_line({"12:00:00", 500, 0ns, "::1", "POST", "/", true, "e"}, 15, false));
}

// 15 is the least width, used with no routes and also for test_app, whose longest path,
// /api/guardfail, has 14 characters. A longer route widens the field to its own length, here 27.
TEST(LogLine, PathFieldWidthFollowsTheRoutes) {
  EXPECT_EQ(web::log_path_width(web::App{}), 15u);
  EXPECT_EQ(web::log_path_width(test_app()), 15u);
  web::App app;
  app.routes.push_back({{"POST"}, "/api/savegeneratorvexonight", {}, {}});
  EXPECT_EQ(web::log_path_width(app), 27u);
}

}  // namespace
