// The shared text helpers where their callers depend on the details: which
// Accept-Encoding weights refuse a coding, which blanks a trim removes, and
// the character references of the HTML escape.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/compress.hpp"

namespace {

// The first q parameter decides: "q=0.5; q=0" is not refused, while "level=1; q=0" is, because
// level is no weight. A missing or malformed value, as in "q=" or "q=0 0", does not refuse either.
TEST(Text, ZeroWeightRefusesACodingWhateverItsSpacing) {
  struct Case {
    const char* params;  // what follows the coding's ';'
    bool refused;
  } cases[] = {
      {"q=0", true},   {"Q=0", true},          {" q = 0 ", true},  {"\tq=\t0.000", true},
      {"q=0.", true},  {"level=1; q=0", true}, {"q=0.001", false}, {"q=1", false},
      {"q=", false},   {"q", false},           {"", false},        {"level=0", false},
      {"qq=0", false}, {"q=0.5; q=0", false},  {"q=0 0", false},
  };
  for (const auto& k : cases) EXPECT_EQ(web::coding_refused(k.params), k.refused) << k.params;
  // The reply encoder reads weights the same way.
  EXPECT_EQ(web::choose_encoding("br; q = 0, gzip ;q = 0.0, deflate"), web::Encoding::deflate);
}

TEST(Text, TrimRemovesOnlyTheGivenBlanks) {
  EXPECT_EQ(base::trim(" \tv a\t "), "v a");
  // Without a second argument only spaces and tabs count as blanks, so line ends stay.
  EXPECT_EQ(base::trim("\r\nv\r\n"), "\r\nv\r\n");
  EXPECT_EQ(base::trim("\r\n v \r\n", " \t\r\n"), "v");
  EXPECT_EQ(base::trim(" \t "), "");
}

TEST(Text, HtmlEscapeWithEitherQuoteReference) {
  // The text already in the string must come through unescaped, which shows that the helper
  // appends and touches only its input.
  std::string out = ">";
  base::append_html_escaped(out, "<a href=\"x\">&'</a>");
  EXPECT_EQ(out, ">&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  out.clear();
  // The third argument replaces the default &quot; as the reference for a double quote.
  base::append_html_escaped(out, "\"", "&#34;");
  EXPECT_EQ(out, "&#34;");
}

// Decoding runs once: "%2541" gives "%41", not "A". A plus sign turns into a space only in the
// form reading.
TEST(Text, PercentDecodingRefusesABrokenEscapeWhereFormsKeepIt) {
  struct Case {
    const char* in;
    const char* path;  // nullptr: refused
    const char* form;
  } cases[] = {
      {"a%20b+c", "a b+c", "a b c"}, {"%41%6a", "Aj", "Aj"},    {"100%", nullptr, "100%"},
      {"%4", nullptr, "%4"},         {"%zz1", nullptr, "%zz1"}, {"%2541", "%41", "%41"},
  };
  for (const auto& k : cases) {
    const auto path = base::percent_decode(k.in);
    EXPECT_EQ(path.has_value(), k.path != nullptr) << k.in;
    // A failed EXPECT_EQ does not stop the loop, so this guard keeps an empty optional or a null
    // pointer from being read.
    if (path && k.path) {
      EXPECT_EQ(*path, k.path) << k.in;
    }
    EXPECT_EQ(base::form_decode(k.in), k.form) << k.in;
  }
}

// Leading zeros are accepted, so "065535" is 65535. The twenty nines exceed what 64 bits hold and
// must give no value instead of a wrapped one.
TEST(Text, WholeNumbersAreDigitsOnlyAndInRange) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;  // within 1 to 65535
  } cases[] = {
      {"7071", 7071},        {"1", 1},
      {"065535", 65535},     {"0", std::nullopt},
      {"", std::nullopt},    {"65536", std::nullopt},
      {"+80", std::nullopt}, {"-1", std::nullopt},
      {" 80", std::nullopt}, {"80 ", std::nullopt},
      {"8o", std::nullopt},  {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base::whole_number(c.text, 1, 65535), c.value) << c.text;
}

TEST(Text, HexDigits) {
  EXPECT_EQ(base::hex_value('0'), 0);
  EXPECT_EQ(base::hex_value('a'), 10);
  EXPECT_EQ(base::hex_value('F'), 15);
  // The result is -1 for a non-digit because 0 is the value of a real digit.
  EXPECT_EQ(base::hex_value('g'), -1);
  EXPECT_EQ(base::hex_value('%'), -1);
}

TEST(Text, CommaEntriesKeepEmptyOnesForTheReaderToJudge) {
  using V = std::vector<std::string_view>;
  // Empty text yields one empty entry, not an empty list.
  EXPECT_EQ(base::comma_entries(""), V{""});
  EXPECT_EQ(base::comma_entries("db1"), V{"db1"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(base::comma_entries(" db1:3306 ,\t[::1]:3307"), (V{"db1:3306", "[::1]:3307"}));
  EXPECT_EQ(base::comma_entries("a,,b,"), (V{"a", "", "b", ""}));
}

TEST(Text, HostPortTextBracketsAnIpv6Address) {
  EXPECT_EQ(base::host_port_text("10.0.0.1", 3306), "10.0.0.1:3306");
  EXPECT_EQ(base::host_port_text("db.example", 26379), "db.example:26379");
  // Without brackets the port's colon could not be told from those of the address.
  EXPECT_EQ(base::host_port_text("::1", 6379), "[::1]:6379");
}

}  // namespace
