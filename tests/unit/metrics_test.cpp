// The HTTP layer's counts and the Prometheus text they are written in, and
// which request ids a log line takes as sent.
#include "web/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/app.hpp"
#include "web/request_log.hpp"

namespace {

using std::chrono::milliseconds;

// Three routes over two paths. Their positions, 0 to 2, are the numbers that the counting test
// passes as answered_by. The handlers are empty because no request is run.
web::App two_routes() {
  web::App app;
  app.routes.push_back({{"POST"}, "/api/a", {}, [](web::Context&) {}});
  app.routes.push_back({{"PUT"}, "/api/a", {}, [](web::Context&) {}});
  app.routes.push_back({{"POST"}, "/api/b", {}, [](web::Context&) {}});
  return app;
}

// Sets only what counting needs to find its slot: a route's position, or one of the constants for
// answers that no route gave.
web::Context answered_by(int who) {
  web::Context c;
  c.answered_by = who;
  return c;
}

TEST(HttpCounts, OneSlotPerPathAndFixedOnesForTheRestWhateverTheClientSent) {
  const web::App app = two_routes();
  web::HttpCounts counts;
  // Must come before the first count; the next test shows that counts without it are lost.
  counts.bind(app);
  counts.count(answered_by(0), 200, milliseconds(2));
  counts.count(answered_by(1), 405, milliseconds(30));  // same path, another method
  // Longer than the 10 second bound, so this request shows up only in the +Inf bucket.
  counts.count(answered_by(2), 500, std::chrono::seconds(20));
  counts.count(answered_by(web::kAnsweredByStatic), 200, milliseconds(1));
  counts.count(answered_by(web::kAnsweredByNothing), 404, milliseconds(1));
  counts.count(answered_by(web::kAnsweredByNothing), 404, milliseconds(1));

  web::PromText out;
  web::write_http_counts(out, counts);
  const std::string& t = out.text;
  // Each line is searched for on its own, so their order is free. The newline at the end makes the
  // value exact: without it, "} 1" would also match 10. The sum for /api/a is 0.002 + 0.030 =
  // 0.032, both methods together, and a route that was never asked for is still written, with 0.
  for (const char* line : {
           "vexo4d_http_requests_total{route=\"/api/a\",status=\"200\"} 1\n",
           "vexo4d_http_requests_total{route=\"/api/a\",status=\"405\"} 1\n",
           "vexo4d_http_requests_total{route=\"/api/b\",status=\"500\"} 1\n",
           "vexo4d_http_requests_total{route=\"static\",status=\"200\"} 1\n",
           "vexo4d_http_requests_total{route=\"unknown\",status=\"404\"} 2\n",
           // Buckets count every request at or under their bound.
           "vexo4d_http_request_duration_seconds_bucket{route=\"/api/a\",le=\"0.0025\"} 1\n",
           "vexo4d_http_request_duration_seconds_bucket{route=\"/api/a\",le=\"0.05\"} 2\n",
           "vexo4d_http_request_duration_seconds_bucket{route=\"/api/b\",le=\"10\"} 0\n",
           "vexo4d_http_request_duration_seconds_bucket{route=\"/api/b\",le=\"+Inf\"} 1\n",
           "vexo4d_http_request_duration_seconds_sum{route=\"/api/a\"} 0.032\n",
           "vexo4d_http_request_duration_seconds_count{route=\"dashboard\"} 0\n",
       }) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\nin:\n" << t;
  }
}

TEST(HttpCounts, NothingIsCountedBeforeTheRoutesAreBound) {
  web::HttpCounts counts;
  counts.count(answered_by(0), 200, milliseconds(1));
  EXPECT_TRUE(counts.seen().empty());
}

TEST(PromText, LabelValuesAreEscaped) {
  web::PromText out;
  // Backslash, quote and line feed each become two characters; a raw line feed would end the
  // sample early.
  out.sample("m", {{"v", "a\\b\"c\nd"}}, 1.5);
  EXPECT_EQ(out.text, "m{v=\"a\\\\b\\\"c\\nd\"} 1.5\n");
}

TEST(RequestIds, AnIdSentIsKeptOnlyWhenALineCanHoldItAsItIs) {
  struct Case {
    std::string sent;
    bool kept;
  };
  // 128 characters is the longest id kept. Spaces, quotes, backslashes, control characters and
  // bytes outside ASCII are refused, as each would need escaping or could break up a line.
  for (const Case& k : std::initializer_list<Case>{
           {"lb-0042.a:b", true},
           {"Root=1-67891233-abcdef012345678912345678", true},
           {"YWJj+/=", true},
           {std::string(128, 'a'), true},
           {std::string(129, 'a'), false},
           {"", false},
           {"two words", false},
           {"quote\"d", false},
           {"back\\slash", false},
           {"new\nline", false},
           {"\xc3\xa9t\xc3\xa9", false},
       }) {
    // A refused id comes back as empty text, the same as when none was sent.
    EXPECT_EQ(web::valid_request_id(k.sent), k.kept ? k.sent : "") << k.sent;
  }
  // Ids made here must pass the rule for ids sent, and two in a row must differ.
  const std::string made = web::new_request_id();
  EXPECT_EQ(made.size(), 16u);
  EXPECT_EQ(web::valid_request_id(made), made);
  EXPECT_NE(made, web::new_request_id());
}

TEST(JsonLogLine, OneObjectOnOneLineWithTheFailureAndTheId) {
  web::JsonLogFields f;
  f.route = "/api/a";
  f.status = 500;
  f.took = milliseconds(12);
  f.client = "198.51.100.4";
  f.method = "POST";
  // A line feed and a quote in the path must come out escaped, or the entry would break in two.
  f.path = "/api/a\n\"x";
  f.request_id = "abc";
  f.error = "Table 'x' doesn't exist";
  const std::string line = web::format_json_log_line(f);
  // The first line feed must also be the last byte, which rules out both a missing one and one
  // inside.
  ASSERT_EQ(line.find('\n'), line.size() - 1);
  // Durations are written in seconds with six decimals: 12 ms gives 0.012000.
  for (const char* part :
       {"\"level\":\"error\"", "\"route\":\"/api/a\"", "\"status\":500", "\"duration\":0.012000",
        "\"client\":\"198.51.100.4\"", "\"request_id\":\"abc\"", "\"path\":\"/api/a\\n\\\"x\"",
        "\"error\":\"Table 'x' doesn't exist\""}) {
    EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;
  }
  // With status 404 and no error text the level drops from error to warn.
  f.status = 404;
  f.error.reset();
  EXPECT_NE(web::format_json_log_line(f).find("\"level\":\"warn\""), std::string::npos);
}

}  // namespace
