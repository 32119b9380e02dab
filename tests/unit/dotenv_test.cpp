/*
 * Checks the .env reader step by step: parse_env turns text into name and value pairs or into
 * nothing, load_env_file puts a file's pairs into the process environment, and env reads them
 * back. The parser tests are tables of literals; the loader tests go through real files and change
 * variables of the whole process.
 */
#include "base/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(Dotenv, ParsesTheCommonForms) {
  const struct {
    const char* text;
    // A vector of pairs, not a map, so the comparison also covers file order and repeats: A=1
    // followed by A=2 must come back as both pairs.
    Vars vars;
  } cases[] = {
      {"A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n   \nA=1\n", {{"A", "1"}}},
      {"export A=1\nexport\tB = 2 \n", {{"A", "1"}, {"B", "2"}}},
      {"  A  =  spaced  \r\nB=\r\n", {{"A", "spaced"}, {"B", ""}}},
      {"A='single # not a comment'\nB=\"double\"\n",
       {{"A", "single # not a comment"}, {"B", "double"}}},
      {"A=\"l1\\nl2\\t\\\"q\\\"\"\nB='raw\\n'\n", {{"A", "l1\nl2\t\"q\""}, {"B", "raw\\n"}}},
      {"A=value # comment\nB=val#ue\nC= #only comment\nD=\"q\" # after quote\n",
       {{"A", "value"}, {"B", "val#ue"}, {"C", ""}, {"D", "q"}}},
      {"A=x=y\n", {{"A", "x=y"}}},
      {"A=\"multi\nline\"\nB=2", {{"A", "multi\nline"}, {"B", "2"}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"", {}},
      {"DB_PASS=p@ss:w/rd\n", {{"DB_PASS", "p@ss:w/rd"}}},
  };
  for (const auto& c : cases) {
    const auto got = base::parse_env(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.vars) << c.text;
  }
}

TEST(Dotenv, RejectsLinesWithoutNameAndValue) {
  // One bad line fails the whole text: the good A=1 ahead of garbage is not handed back.
  for (const char* text : {"JUSTANAME\n", "A=1\ngarbage\n", "=value\n", "export\n",
                           "A=\"unterminated\n", "A B=1\n", "A=\"x\" trailing\n"}) {
    EXPECT_FALSE(base::parse_env(text).has_value()) << text;
  }
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& text) {
    // mkstemp writes the chosen name over the X's, so it needs a writable array, and path is
    // copied only afterwards.
    char name[] = "/tmp/dotenv_test_XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    ::close(fd);
    // The unnamed stream dies at the end of this statement, which flushes and closes the file
    // before a test loads it.
    std::ofstream(path) << text;
  }
  ~TempFile() { ::unlink(path.c_str()); }
};

TEST(Dotenv, EnvironmentWinsOverFile) {
  ::setenv("VEXO_DOTENV_SET", "from-env", 1);
  ::unsetenv("VEXO_DOTENV_NEW");
  TempFile f("VEXO_DOTENV_SET=from-file\nVEXO_DOTENV_NEW='from file'\n");
  ASSERT_TRUE(base::load_env_file(f.path));
  EXPECT_EQ(base::env("VEXO_DOTENV_SET"), "from-env");
  EXPECT_EQ(base::env("VEXO_DOTENV_NEW"), "from file");
  EXPECT_EQ(base::env("VEXO_DOTENV_SURELY_UNSET"), "");
}

TEST(Dotenv, MissingUnreadableOrMalformedFileFails) {
  EXPECT_FALSE(base::load_env_file("/nonexistent/.env"));
  TempFile bad("VEXO_DOTENV_BAD=1\nnot a pair\n");
  EXPECT_FALSE(base::load_env_file(bad.path));
  // A directory opens but cannot be read: a failed load, not an exception.
  char dir[] = "/tmp/dotenv_test_dir_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  EXPECT_FALSE(base::load_env_file(dir));
  EXPECT_FALSE(base::read_file(dir).has_value());
  ::rmdir(dir);
  // A path through a file.
  EXPECT_FALSE(base::load_env_file(bad.path + "/.env"));
}

}  // namespace
