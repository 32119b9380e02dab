/*
 * Checks how a request body becomes the fields of a record, and how required fields left empty are
 * reported. A record's field table carries pointers to its members; parse() hands that table to
 * web::parse_body with a request built from a content type and a body, and the parser writes
 * through the pointers. The result is empty on success and holds an error text otherwise. Tables
 * of cases then cover bodies that are accepted, bodies that are refused and malformed or very
 * large ones where either outcome will do.
 */
#include "web/body.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "post_request.hpp"
#include "web/context.hpp"

namespace {

// A login-like request record with one integer field for the kind checks.
struct Record {
  std::string username, password, ipaddress, timezone;
  std::int64_t idrecord = 0;

  // Each entry points into this very record, so the table must not outlive it, and a copied record
  // needs a table of its own. Just one of the two pointers is set, which makes the field text or
  // integer. The last value marks a field as required; idrecord is not, so its 0 is never reported
  // as missing.
  std::array<web::Field, 5> fields() {
    return {{
        {"username", "Username", &username, nullptr, true},
        {"password", "Password", &password, nullptr, true},
        {"ipaddress", "Ipaddress", &ipaddress, nullptr, true},
        {"timezone", "Timezone", &timezone, nullptr, true},
        {"idrecord", "Idrecord", nullptr, &idrecord, false},
    }};
  }
};

const auto request = post_request;

// The table is a local copy, but its pointers lead to `r`, so what was parsed stays in the
// caller's record after the return. An empty result means success.
std::optional<std::string> parse(Record& r, const std::string& ct, const std::string& body) {
  const auto c = request(ct, body);
  auto f = r.fields();
  return web::parse_body(c, f);
}

// A field the body does not name keeps the record's initial value, which is why many rows expect
// "" or 0.
TEST(Body, ParsesByContentType) {
  const struct {
    // The type is matched without regard to letter case, and parameters such as charset do not
    // change the choice of parser.
    const char* ct;
    std::string body;
    // In a form "a+b%20c%3D" gives "a b c=": plus and %20 are spaces, %3D is the equals sign. In
    // XML only direct children of the root count, so the username nested in <other> is ignored,
    // and "x<i>skipped</i>y" gives "xy".
    const char* username;
    // "p%zz" stays as it is because zz is not hexadecimal. In multipart the line break before a
    // delimiter belongs to the delimiter, so the password keeps the break between line1 and line2
    // but not the one after line2.
    const char* password;
    // "%2B12" decodes to "+12" and reads as 12, an empty form value reads as 0, and XML allows
    // spaces around the number.
    std::int64_t idrecord;
  } cases[] = {
      {"application/json", R"({"username":"ann","password":"x","idrecord":7})", "ann", "x", 7},
      {"application/json; charset=utf-8", R"({"username":"ann"})", "ann", "", 0},
      {"Application/JSON", R"( {"username":"ann"} )", "ann", "", 0},
      {"application/vnd.api+json", R"({"username":"ann"})", "ann", "", 0},
      {"application/vnd.api+json; charset=utf-8", R"({"username":"ann"})", "ann", "", 0},
      // Escapes, unknown keys of any kind, null, duplicates (last wins), case of keys.
      {"application/json",
       R"({"username":"a\"n\u00e9\n","extra":{"a":[1,{"b":null}],"c":true},"password":null,)"
       R"("idrecord":-9223372036854775808,"username2":1})",
       "a\"n\xC3\xA9\n", "", INT64_MIN},
      {"application/json", R"({"username":"first","username":"last"})", "last", "", 0},
      {"application/json", R"({"USERNAME":"ann","Password":"p"})", "ann", "p", 0},
      {"application/json", "null", "", "", 0},
      {"application/x-www-form-urlencoded", "USERNAME=a+b%20c%3D&password=p%zz&idrecord=%2B12&x=1",
       "a b c=", "p%zz", 12},
      {"application/x-www-form-urlencoded; charset=utf-8", "username=a&username=b&idrecord=", "b",
       "", 0},
      // The JSON key is not a form name: forms use the declared field name.
      {"application/x-www-form-urlencoded", "Password=p&admin_username=z", "", "p", 0},
      {"multipart/form-data; boundary=XyZ",
       "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"Username\"\r\n\r\nann\r\n"
       "--XyZ\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nfile body\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"idrecord\"\r\n\r\n-5\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nline1\r\nline2\r\n"
       "--XyZ--\r\n",
       "ann", "line1\r\nline2", -5},
      {"multipart/form-data; boundary=\"q b\"",
       "--q b\r\nContent-Disposition: form-data; name=username\r\n\r\n\r\n--q b--", "", "", 0},
      {"multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\n--b\r\n"
       "Content-Disposition: form-data; name=\"password\"\r\n\r\np\r\n--b--",
       "", "p", 0},
      {"text/xml",
       "<?xml version=\"1.0\"?><!-- c --><login a='1'><Username>a&lt;b&#38;&#x263A;</Username>"
       "<password><![CDATA[<raw>]]></password><idrecord> 42 </idrecord>"
       "<other><username>nested ignored</username></other></login>",
       "a<b&\xE2\x98\xBA", "<raw>", 42},
      {"application/xml; charset=utf-8",
       "<login><username>x<i>skipped</i>y</username><password/></login>", "xy", "", 0},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, since fields the body leaves out are not written and would
    // show the previous case's values.
    Record r;
    const auto err = parse(r, c.ct, c.body);
    EXPECT_FALSE(err.has_value()) << c.ct << " " << c.body << ": " << err.value_or("");
    EXPECT_EQ(r.username, c.username) << c.body;
    EXPECT_EQ(r.password, c.password) << c.body;
    EXPECT_EQ(r.idrecord, c.idrecord) << c.body;
  }
}

// Syntax is checked over the whole body: a bad value under an unknown key fails, and so does
// anything but white space after the JSON value. The number 9223372036854775808 is one more than a
// 64-bit signed integer can hold.
TEST(Body, Failures) {
  const struct {
    // An empty or unknown type is refused with the same text although the body would be valid
    // JSON: the body is not used to guess the format.
    const char* ct;
    std::string body;
    const char* error;  // exact text, or nullptr when any error will do
  } cases[] = {
      {"", R"({"username":"a"})", "Unprocessable Entity"},
      {"text/plain", R"({"username":"a"})", "Unprocessable Entity"},
      {"application/jso", R"({"username":"a"})", "Unprocessable Entity"},
      {"application/json", "", nullptr},
      {"application/json", "   ", nullptr},
      {"application/json", "{} x", nullptr},
      {"application/json", "{}{}", nullptr},
      {"application/json", R"({"username":"a"} 1)", nullptr},
      {"application/json", "[]", nullptr},
      {"application/json", "\"text\"", nullptr},
      {"application/json", "{", nullptr},
      {"application/json", R"({"username":"a",})", nullptr},
      {"application/json", R"({"username" "a"})", nullptr},
      {"application/json", R"({"unknown":tru})", nullptr},
      {"application/json", R"({"unknown":[1,2})", nullptr},
      {"application/json", R"({"username":"\x"})", nullptr},
      {"application/json", R"({"username":1})",
       "json: cannot unmarshal number into field username of type string"},
      {"application/json", R"({"username":{"a":1}})",
       "json: cannot unmarshal object into field username of type string"},
      {"application/json", R"({"idrecord":"7"})",
       "json: cannot unmarshal string into field idrecord of type int64"},
      {"application/json", R"({"idrecord":1.5})",
       "json: cannot unmarshal number 1.5 into field idrecord of type int64"},
      {"application/json", R"({"idrecord":9223372036854775808})", nullptr},
      {"application/json", R"({"idrecord":true})", nullptr},
      {"application/x-www-form-urlencoded", "idrecord=abc",
       "schema: error converting value for \"idrecord\""},
      {"application/x-www-form-urlencoded", "idrecord=99999999999999999999", nullptr},
      {"application/x-www-form-urlencoded", "idrecord=+12", nullptr},  // "+" is a space
      {"multipart/form-data", "--x\r\n\r\n--x--", nullptr},
      {"multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"username\"\r\n\r\nann", nullptr},
      {"multipart/form-data; boundary=x", "no delimiter at all", nullptr},
      {"text/xml", "", nullptr},
      {"text/xml", "<login><username>a</login>", nullptr},
      {"text/xml", "<login><username>a</username>", nullptr},
      {"text/xml", "<login><username>a &nbsp; b</username></login>", nullptr},
      {"text/xml", "<login><username>&#0;</username></login>", nullptr},
      {"text/xml", "<login><idrecord>x</idrecord></login>", nullptr},
      {"text/xml", "<login a=1></login>", nullptr},
      {"text/xml", "just text", nullptr},
  };
  for (const auto& c : cases) {
    Record r;
    const auto err = parse(r, c.ct, c.body);
    // Must be an ASSERT: the lines below read through `err`, which is not allowed when it is
    // empty.
    ASSERT_TRUE(err.has_value()) << c.ct << " " << c.body;
    EXPECT_FALSE(err->empty());
    if (c.error) {
      EXPECT_EQ(*err, c.error) << c.body;
    }
  }
}

// No parsing takes place: failed_fields looks at the record's present values through the table. It
// gives the second name of each entry ("Username", not "username"), in the table's order.
TEST(Body, ValidationListsEveryEmptyRequiredFieldInOrder) {
  Record r;
  r.password.assign(1, 'x');
  r.timezone.assign(1, ' ');  // white space counts as content
  auto f = r.fields();
  const auto failed = web::failed_fields(f);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "Username");
  EXPECT_EQ(failed[1], "Ipaddress");
}

// Hostile bodies: each must end with a value (either outcome) and never crash,
// hang or read out of bounds; scripts/test runs this under the sanitizers too.
TEST(Body, HostileInputIsSurvived) {
  // A hundred thousand levels that never close. A parser that calls itself once per level without
  // a limit could run out of stack here.
  std::string deep_array(100000, '[');
  std::string deep_object;
  for (int i = 0; i < 50000; ++i) deep_object += "{\"a\":";
  std::string deep_xml;
  for (int i = 0; i < 50000; ++i) deep_xml += "<a>";
  // 3 << 20 is 3 MiB of text in one field, in a body that is otherwise well formed.
  const std::string big_field = "{\"username\":\"" + std::string(3 << 20, 'x') + "\"}";
  const struct {
    const char* ct;
    // Must be a std::string: one body holds a zero byte, and its explicit length of 18 keeps the
    // bytes after it, where a plain C string would end at 14.
    std::string body;
  } cases[] = {
      {"application/json", deep_array},
      {"application/json", "{\"x\":" + deep_array},
      {"application/json", deep_object},
      {"application/json", "{\"username\":\"\xE2\x82"},
      {"application/json", "{\"username\":\"\xE2\x82\"}"},
      {"application/json", "{\"username\":\"\\u"},
      {"application/json", "{\"username\":\"\\ud800\"}"},
      {"application/json", std::string("{\"username\":\"a\0b\"}", 18)},
      {"application/json", "{\"idrecord\":-"},
      {"application/json", "{\"idrecord\":1e999999}"},
      {"application/json", "{\"idrecord\":" + std::string(5000, '9') + "}"},
      {"application/json", "\"unterminated"},
      {"application/json", "{\"a\":\"b\"}\xFF"},
      {"application/json", big_field},
      {"application/x-www-form-urlencoded", "%"},
      {"application/x-www-form-urlencoded", "a=%4"},
      {"application/x-www-form-urlencoded", "&&&=&=="},
      {"multipart/form-data; boundary=", "--\r\n"},
      {"multipart/form-data; boundary=\"unterminated", "--x"},
      {"multipart/form-data; boundary=b", "--b"},
      {"multipart/form-data; boundary=b", "--b\r\n"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\""},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n"},
      {"multipart/form-data; boundary=b", "--b\r\n\r\n--b"},
      {"multipart/form-data; boundary=b", "--b\n\n\n--b\n--b--"},
      {"text/xml", deep_xml},
      {"text/xml", "<"},
      {"text/xml", "<a"},
      {"text/xml", "<a b"},
      {"text/xml", "<a b="},
      {"text/xml", "<a b='"},
      {"text/xml", "<a><!--"},
      {"text/xml", "<a><![CDATA["},
      {"text/xml", "<a><username>&"},
      {"text/xml", "<a><username>&#x110000;</username></a>"},
      {"text/xml", "<a></"},
      {"text/xml", "<!DOCTYPE [[[["},
      {"text/xml", "<?xml"},
      {"text/xml", "\xEF\xBB\xBF"},
  };
  // The outcome is dropped on purpose, as some of these bodies may be accepted. An exception that
  // leaves parse() still fails the test.
  for (const auto& c : cases) {
    Record r;
    (void)parse(r, c.ct, c.body);
  }
  SUCCEED();
}

}  // namespace
