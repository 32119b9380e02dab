/*
 * Pins down, byte for byte, the JSON that replies are made of. Single strings come first: which
 * characters are escaped, which are kept, and how broken UTF-8 is replaced. Then a writer is
 * driven through nested values, and whole replies are compared with literal text, so field order
 * counts as much as content. The last test sends request bodies through binding and follows each
 * failure to the status and body left in the context.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "helpers/binding.hpp"
#include "helpers/response.hpp"
#include "post_request.hpp"
#include "web/body.hpp"
#include "web/context.hpp"

namespace {

struct EscapeCase {
  const char* name;
  // A std::string so that a NUL byte can be part of the input; the row that has one passes its
  // length, 5, because a bare literal would end at the NUL.
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(JsonString, Escaping) {
  const EscapeCase cases[] = {
      {"plain", "abc 123", "abc 123"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\t\n\r", "\\t\\n\\r"},
      {"other controls", std::string("\x00\x01\x08\x0c\x1f", 5),
       "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"delete kept", "\x7f", "\x7f"},
      {"html", "<b>&</b>", "\\u003cb\\u003e\\u0026\\u003c/b\\u003e"},
      {"slash kept", "a/b", "a/b"},
      {"micro sign kept", "12.5\xC2\xB5s", "12.5\xC2\xB5s"},
      {"three and four byte kept", "\xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      {"U+2027 kept", "\xE2\x80\xA7", "\xE2\x80\xA7"},
      {"replacement char kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"lone continuation", "a\x80z", "a\\ufffdz"},
      {"invalid lead bytes", "\xC0\xC1\xF5\xFF", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong two byte", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"overlong three byte", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"largest code point kept", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"truncated at end", "x\xE2\x82", "x\\ufffd\\ufffd"},
      {"truncated before ascii",
       "\xF0\x9F\x98"
       "a",
       "\\ufffd\\ufffd\\ufffda"},
      {"truncated before valid", "\xC3\xC3\xA9", "\\ufffd\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string out;
    base::json::append_string(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << c.name;
    // The same inside a longer text, where the writer scans by blocks.
    for (std::size_t pad : {1, 15, 17, 40}) {
      // Letters on both sides cannot complete a cut sequence, so the expected middle stays the
      // same at each offset.
      const std::string before(pad, 'a'), after(pad, 'z');
      std::string long_out;
      base::json::append_string(long_out, before + c.in + after);
      EXPECT_EQ(long_out, "\"" + before + c.out + after + "\"") << c.name << " pad " << pad;
    }
  }
}

TEST(JsonString, LongSafeRunsAndEscapesMixed) {
  std::string in(100000, 'a');
  in[50000] = '<';
  std::string out;
  base::json::append_string(out, in);
  // Two quotes are added, and the one '<' grows from one byte to six: 100000 + 2 + 5.
  ASSERT_EQ(out.size(), in.size() + 2 + 5);
  // The opening quote moves input index 50000 to 50001.
  EXPECT_EQ(out.substr(50001, 6), "\\u003c");
}

TEST(JsonWriter, CommasAndNesting) {
  base::json::Writer w;
  w.begin_object();
  w.key("a");
  // Written as a subtraction because 9223372036854775808 itself does not fit a long long.
  w.integer(-9223372036854775807LL - 1);
  w.key("b");
  w.begin_array();
  w.string("x");
  w.null();
  w.begin_object();
  w.end_object();
  // Raw text goes in unquoted, yet still gets its comma like any other element.
  w.raw("[1]");
  w.end_array();
  w.key("c");
  w.integer(0);
  w.end_object();
  EXPECT_EQ(w.out, R"({"a":-9223372036854775808,"b":["x",null,{},[1]],"c":0})");
}

TEST(Envelope, RecordRepliesKeepFieldOrder) {
  // The record is JSON text already and is copied as it stands, while the message is plain text
  // and gets quoted and escaped.
  helpers::Response r{200, "Succes", R"([{"k":1}])", "1.5ms"};
  EXPECT_EQ(helpers::encode(r),
            R"({"status":200,"message":"Succes","record":[{"k":1}],"time":"1.5ms"})");
  const helpers::ResponseAdmin a{400, "<b>", "null", "null", "0s"};
  EXPECT_EQ(
      helpers::encode(a),
      R"({"status":400,"message":"\u003cb\u003e","record":null,"listruleadmin":null,"time":"0s"})");
}

TEST(Envelope, MapRepliesSortKeysByBytes) {
  helpers::MapReply m{{"status", helpers::number(400)},
                      {"time", helpers::quoted("2s")},
                      {"record", "null"},
                      {"message", helpers::quoted("validation")},
                      {"listruleadmin", "null"},
                      {"Zed", "1"}};
  // Byte order puts 'Z' (0x5A) before the lower-case letters (from 0x61).
  EXPECT_EQ(
      helpers::encode(m),
      R"({"Zed":1,"listruleadmin":null,"message":"validation","record":null,"status":400,"time":"2s"})");
  EXPECT_EQ(helpers::encode(helpers::MapReply{{"token", helpers::quoted("t")},
                                              {"status", helpers::number(200)}}),
            R"({"status":200,"token":"t"})");
}

TEST(Envelope, TheThreeStandardFailureReplies) {
  // The fields point at these strings, so they must outlive the table. No body below sends
  // ipaddress or timezone.
  std::string username, password, ipaddress, timezone;
  const std::array<web::Field, 4> fields{{
      {.key = "username", .name = "Username", .text = &username, .required = true},
      {.key = "password", .name = "Password", .text = &password, .required = true},
      {.key = "ipaddress", .name = "Ipaddress", .text = &ipaddress, .required = true},
      {.key = "timezone", .name = "Timezone", .text = &timezone, .required = true},
  }};
  const auto request = post_request;
  {
    // The body is good JSON; the empty content type is what differs from the blocks below.
    auto c = request("", R"({"username":"a"})");
    EXPECT_FALSE(helpers::bind(c, fields));
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.reply_body, R"({"message":"Unprocessable Entity","record":null,"status":400})");
  }
  {
    auto c = request("application/json", R"({"username":"","password":"x"})");
    // A key sent with empty text counts as missing. Failures are listed in table order under the
    // field's name, not its key.
    EXPECT_FALSE(helpers::bind(c, fields));
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.reply_body,
              R"({"message":"validation","record":[{"Field":"Username","Tag":"required"},)"
              R"({"Field":"Ipaddress","Tag":"required"},{"Field":"Timezone","Tag":"required"}],)"
              R"("status":400})");
  }
  {
    // Parse only: empty required fields pass.
    auto c = request("application/json", "{}");
    EXPECT_TRUE(helpers::bind_unchecked(c, fields));
    // No reply may be written yet, since the caller goes on to write its own into the same
    // context.
    EXPECT_TRUE(c.reply_body.empty());
    helpers::reply_failure(c, "Username or Password <wrong>");
    EXPECT_EQ(c.status, 400);
    EXPECT_EQ(c.reply_body,
              R"({"message":"Username or Password \u003cwrong\u003e","record":null,"status":400})");
  }
}

}  // namespace
