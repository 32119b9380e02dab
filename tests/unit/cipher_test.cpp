// Password digest, the identity cipher and the key table's rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/abort.hpp"
#include "configs/keymap.hpp"
#include "helpers/hpassword.hpp"

namespace {

const configs::Keymap& table() { return configs::BuiltinKeymap(); }

// Runs `fn` and gives the abort text it ended with; fails when it did not abort.
template <typename Fn>
std::string abort_text(Fn fn) {
  // Only base::Abort is caught. The status is checked here once, so callers need to look at the
  // text alone; without an abort the empty text returned also fails their check against "".
  try {
    fn();
  } catch (const base::Abort& a) {
    EXPECT_EQ(a.status, 500);
    return a.text;
  }
  ADD_FAILURE() << "expected an abort";
  return {};
}

// Builds the form Decryption reads: text "abc" under key 12 becomes "abc|12".
std::string claim_of(const helpers::Enciphered& e) { return e.text + "|" + std::to_string(e.key); }

std::string builtin_file_text() {
  std::string text(configs::kAlphabet);
  text += '\n';
  for (auto key : configs::kKeys) {
    text += key;
    text += '\n';
  }
  return text;
}

std::string write_temp(const std::string& text) {
  // An array and not a pointer to a literal, because mkstemp writes the final name over the X's.
  char path[] = "/tmp/keymap_test_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The unnamed stream is closed at the end of this statement, so the content is on file before
  // the path is returned. The caller removes the file.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(Password, Md5LowerHexAndConstantTimeCompare) {
  EXPECT_EQ(helpers::HashPasswordMD5(""), "d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(helpers::HashPasswordMD5("password"), "5f933566e6a228758725650790720349");
  EXPECT_TRUE(helpers::SameText("5f4dcc3b", "5f4dcc3b"));
  EXPECT_FALSE(helpers::SameText("5f4dcc3b", "5F4DCC3B"));  // letter case counts
  // A text that is only the beginning of the other is not equal: 7 characters against 8.
  EXPECT_FALSE(helpers::SameText("5f4dcc3b", "5f4dcc3"));
}

TEST(Cipher, BuiltInTableKeepsItsRules) {
  const auto& t = table();
  ASSERT_EQ(t.alphabet.size(), 89u);
  ASSERT_EQ(t.keys.size(), 150u);
  EXPECT_NE(t.alphabet.find("="), std::string::npos);  // identities hold "=="
  // "|" parts the text from the key number in a claim. Were it in the alphabet or a key,
  // enciphered text could hold one and the claim would be split too early.
  EXPECT_EQ(t.alphabet.find('|'), std::string::npos);
  for (const auto& key : t.keys) EXPECT_EQ(key.find('|'), std::string::npos);
}

TEST(Cipher, RoundTripOverAlphabetTexts) {
  const std::string alphabet(configs::kAlphabet);
  std::vector<std::string> texts = {"", "admin==0", alphabet, "a==b==7", "  spaced  "};
  // The fixed seed gives the same 200 texts, of 0 to 39 bytes, on each run, so a failure can be
  // repeated.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    std::string s(rng() % 40, ' ');
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    texts.push_back(s);
  }
  for (const auto& text : texts) {
    const auto e = helpers::Encryption(table(), text);
    EXPECT_GE(e.key, 0);
    EXPECT_LE(e.key, 148);
    EXPECT_EQ(e.text.size(), text.size());
    EXPECT_EQ(e.text.find('|'), std::string::npos);
    EXPECT_EQ(helpers::Decryption(table(), claim_of(e)), text);
  }
  // Every key works both ways, key 149 included (never drawn, still accepted).
  const auto& t = table();
  // Key k is itself the alphabet enciphered under key k: the byte at place i of the key stands for
  // the byte at place i of the alphabet. Deciphering the whole key must therefore give the whole
  // alphabet.
  for (int k = 0; k < 150; ++k) {
    EXPECT_EQ(helpers::Decryption(table(), t.keys[k] + "|" + std::to_string(k)), alphabet);
  }
  EXPECT_EQ(helpers::Decryption(table(), "|12"), "");
}

TEST(Cipher, KeyPartReading) {
  const auto& t = table();
  // The first five bytes of a key must decipher to the first five of the alphabet, so a result
  // equal to plain0 shows which key was used.
  const std::string under0 = t.keys[0].substr(0, 5);
  const std::string plain0 = t.alphabet.substr(0, 5);
  EXPECT_EQ(helpers::Decryption(table(), under0 + "|abc"), plain0);  // letters read as key 0
  EXPECT_EQ(helpers::Decryption(table(), under0 + "|"), plain0);
  EXPECT_EQ(helpers::Decryption(table(), under0 + "|99999999999999999999"),
            plain0);  // beyond 64 bits
  // Only the part between the first two separators is the key number; "77" and "x" are ignored.
  EXPECT_EQ(helpers::Decryption(table(), t.keys[3].substr(0, 5) + "|3|77|x"), plain0);
  EXPECT_EQ(helpers::Decryption(table(), t.keys[3].substr(0, 5) + "|+3"), plain0);
}

TEST(Cipher, FailuresAbortWith500) {
  // Each text has a byte outside the alphabet, and one is enough to abort the whole text.
  for (const char* bad : {"a|b", "caf\xc3\xa9", "tab\there", "quote\"", "new\nline"}) {
    EXPECT_NE(abort_text([&] { helpers::Encryption(table(), bad); }), "") << bad;
  }
  EXPECT_NE(abort_text([] { helpers::Decryption(table(), "no separator"); }), "");
  // Unlike "abc", which reads as key 0, a number that can be read but lies outside 0 to 149
  // aborts.
  EXPECT_NE(abort_text([] { helpers::Decryption(table(), "abc|150"); }), "");
  EXPECT_NE(abort_text([] { helpers::Decryption(table(), "abc|-1"); }), "");
  // Built-in keys are permutations of the alphabet, so the quote is in none.
  EXPECT_NE(abort_text([] { helpers::Decryption(table(), "ab\"c|4"); }), "");
  EXPECT_NE(abort_text([] { helpers::Decryption(table(), "ab\xff|4"); }), "");
}

TEST(Cipher, ArbitraryClaimTextsNeverCrash) {
  std::mt19937 rng(3);
  for (int n = 0; n < 5000; ++n) {
    std::string claim(rng() % 24, ' ');
    // About one byte in four is a separator, so many claims get past the split and reach the key
    // number and the lookup.
    for (char& ch : claim) ch = static_cast<char>(rng() % 4 == 0 ? '|' : rng() % 256);
    try {
      const std::string plain = helpers::Decryption(table(), claim);
      // One byte comes out for each byte before the first separator. A claim without any separator
      // must not get here: find would give npos, which no size equals.
      EXPECT_EQ(plain.size(), claim.find('|'));
    } catch (const base::Abort& a) {
      EXPECT_EQ(a.status, 500);
    }
  }
}

TEST(Cipher, ParsingDecry) {
  using P = std::pair<std::string, std::int64_t>;
  EXPECT_EQ(helpers::Parsing_Decry("admin==0", "=="), P("admin", 0));
  EXPECT_EQ(helpers::Parsing_Decry("admin==-42", "=="), P("admin", -42));
  EXPECT_EQ(helpers::Parsing_Decry("admin==x", "=="), P("admin", 0));
  // What follows the first "==" begins with "b", which is no number, so the second part is 0 and
  // not 5.
  EXPECT_EQ(helpers::Parsing_Decry("a==b==5", "=="), P("a", 0));  // first "==" splits
  EXPECT_EQ(helpers::Parsing_Decry("==5", "=="), P("", 5));
  EXPECT_NE(abort_text([] { helpers::Parsing_Decry("admin", "=="); }), "");
  EXPECT_NE(abort_text([] { helpers::Parsing_Decry("admin=0", "=="); }), "");
  EXPECT_NE(abort_text([] { helpers::Parsing_Decry("", "=="); }), "");
}

TEST(Keymap, FileRules) {
  const std::string good = builtin_file_text();
  // The unspoiled text has to pass first; otherwise the refusals below would say nothing about the
  // rule each case breaks.
  ASSERT_TRUE(configs::ParseKeymap(good).keymap.has_value()) << configs::ParseKeymap(good).error;

  // Line ends of the CR LF kind and blank lines at the end are accepted.
  std::string crlf;
  for (char ch : good) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_TRUE(configs::ParseKeymap(crlf + "\n\n").keymap.has_value());

  // Gives a new copy of the 151 lines for each case, so one case's damage does not reach the next.
  // The text ends in a line break, so no line is left over in `cur`.
  const auto lines_of = [&] {
    std::vector<std::string> lines;
    std::string cur;
    for (char ch : good) {
      if (ch == '\n') {
        lines.push_back(cur);
        cur.clear();
      } else {
        cur += ch;
      }
    }
    return lines;
  };
  const auto join = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };

  struct Case {
    const char* what;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  {
    auto l = lines_of();
    l.pop_back();
    cases.push_back({"149 keys", l});
  }
  {
    auto l = lines_of();
    l.push_back(l[1]);
    cases.push_back({"151 keys", l});
  }
  {
    auto l = lines_of();
    l[5].pop_back();
    cases.push_back({"short key", l});
  }
  {
    auto l = lines_of();
    // The length stays right, but one byte occurs twice and another is lost, so the key no longer
    // maps back to every letter.
    l[5][0] = l[5][1];
    cases.push_back({"repeated byte in a key", l});
  }
  {
    auto l = lines_of();
    l[7][3] = '|';
    cases.push_back({"separator in a key", l});
  }
  {
    auto l = lines_of();
    l[7][3] = '\x01';
    cases.push_back({"control byte in a key", l});
  }
  {
    auto l = lines_of();
    // The quote is not in the built-in alphabet, so length and distinct bytes still hold and only
    // the missing digit is wrong.
    l[0][l[0].find('7')] = '"';
    cases.push_back({"alphabet without a digit", l});
  }
  {
    // Still 26 marks, but identities ("name==7") could not be enciphered.
    auto l = lines_of();
    l[0][l[0].find('=')] = '"';
    cases.push_back({"alphabet without \"=\"", l});
  }
  {
    auto l = lines_of();
    l[0][1] = l[0][0];
    cases.push_back({"repeated byte in the alphabet", l});
  }
  cases.push_back({"empty file", {}});
  for (const auto& c : cases) {
    const auto r = configs::ParseKeymap(join(c.lines));
    EXPECT_FALSE(r.keymap.has_value()) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
}

TEST(Keymap, RefusedFileIsAValueNotAnExit) {
  std::string text = builtin_file_text();
  // The first "=" in the text lies in the alphabet line, which comes before the keys.
  text[text.find('=')] = '"';
  const std::string path = write_temp(text);
  char dir[] = "/tmp/keymap_test_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const struct {
    std::string path, error;
  } cases[] = {
      {path, "alphabet lacks \"=\""},
      {dir, "cannot read"},
      {"/nonexistent/keymap.txt", "cannot read"},
  };
  for (const auto& c : cases) {
    // LoadKeymap takes the path from this variable when it is called; the 1 replaces the previous
    // case's value.
    setenv("VEXO4D_KEYMAP_FILE", c.path.c_str(), 1);
    const auto loaded = configs::LoadKeymap();
    EXPECT_FALSE(loaded.keymap.has_value()) << c.path;
    EXPECT_NE(loaded.error.find(c.error), std::string::npos) << c.path;
  }
  // Without the variable the built-in table is loaded. Left set, it would also reach later tests
  // in the same process.
  unsetenv("VEXO4D_KEYMAP_FILE");
  const auto builtin = configs::LoadKeymap();
  EXPECT_EQ(builtin.error, "");
  ASSERT_TRUE(builtin.keymap.has_value());
  EXPECT_EQ(builtin.keymap->alphabet, configs::kAlphabet);
  rmdir(dir);
  std::remove(path.c_str());
}

TEST(Keymap, BadFileIsRefusedWithItsReason) {
  std::string text = builtin_file_text();
  // The first line break ends the alphabet, so + 1 is the first byte of key 0 and + 3 its third.
  // The message counts keys from 0 too.
  text[text.find('\n') + 3] = '|';  // a separator inside key 0
  const std::string path = write_temp(text);
  setenv("VEXO4D_KEYMAP_FILE", path.c_str(), 1);
  EXPECT_NE(configs::LoadKeymap().error.find("key 0 holds the separator"), std::string::npos);
  setenv("VEXO4D_KEYMAP_FILE", "/nonexistent/keymap.txt", 1);
  EXPECT_NE(configs::LoadKeymap().error.find("cannot read"), std::string::npos);
  unsetenv("VEXO4D_KEYMAP_FILE");
  std::remove(path.c_str());
}

TEST(Keymap, CipherFollowsTheTableItIsGiven) {
  // The same table with two keys swapped: the cipher then follows the file.
  std::string text = builtin_file_text();
  const std::string key0(configs::kKeys[0]), key1(configs::kKeys[1]);
  // Puts key 1 before key 0, which leaves key 1 in the text twice: the lines now run alphabet, key
  // 1, key 0, key 1, key 2. The next two steps cut from the last copy of key 1 to the end and
  // write keys 2 to 149 again.
  text.replace(text.find(key0), key0.size(), key1 + "\n" + key0);
  text.erase(text.rfind(key1));  // drop the old second line and what follows it
  for (std::size_t k = 2; k < 150; ++k) text += std::string(configs::kKeys[k]) + "\n";
  const std::string path = write_temp(text);
  setenv("VEXO4D_KEYMAP_FILE", path.c_str(), 1);
  auto loaded = configs::LoadKeymap();
  // The variable and the file are cleared before the ASSERT, which would leave the test early and
  // leave both behind.
  unsetenv("VEXO4D_KEYMAP_FILE");
  std::remove(path.c_str());
  ASSERT_TRUE(loaded.keymap.has_value()) << loaded.error;
  const configs::Keymap& file = *loaded.keymap;
  // Key 1 now stands at place 0, so its text deciphers under number 0, and key 0's text under
  // number 1.
  EXPECT_EQ(helpers::Decryption(file, key1 + "|0"), std::string(configs::kAlphabet));
  EXPECT_EQ(helpers::Decryption(file, key0 + "|1"), std::string(configs::kAlphabet));
  // The built-in table is still the built-in one.
  EXPECT_EQ(helpers::Decryption(table(), key0 + "|0"), std::string(configs::kAlphabet));
}

}  // namespace
