/*
 * Drives serve_static over real files in a temporary tree and checks the status, headers and body
 * it leaves in a Context. The fixture builds a new tree and an empty FileCache for each test, so
 * requests within one test share cached contents and gzip copies while tests do not affect one
 * another. Tests about changed files depend on that order: a first request lets the cache fill,
 * the file is altered on disk, and a second request must show the new bytes. Tests on read-only
 * folders switch the effective user when run as root, and switch back before an assertion can
 * leave the test.
 */
#include "web/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "web/static_cache.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps gzip bytes exact for comparison. A file that cannot be opened yields an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reply body as the client gets it, whether the transport sends it from
// reply_body or from a slice of a file.
std::string body(const web::Context& c) {
  if (!c.reply_file) return c.reply_body;
  std::string out(c.reply_file->length, '\0');
  // The string starts at the promised length and shrinks to what read_piece delivered, so a short
  // read shows up as a shorter body instead of trailing zero bytes.
  out.resize(web::read_piece(*c.reply_file, 0, out.data(), out.size()));
  return out;
}

// The unnamed stream closes at the end of the statement, so the text is on disk before the
// caller's next step. An existing file is truncated first.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Decodes in a single inflate call. Window bits of 15 + 16 accept only the gzip wrapper, so a raw
// or zlib stream fails the check. The output buffer is 1 MiB: a longer text would not reach
// Z_STREAM_END and would fail the test.
std::string gunzip(const std::string& gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = uInt(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Compresses in one call: deflateBound gives room for the worst case, so Z_FINISH can reach
// Z_STREAM_END without a loop.
std::string gzip(const std::string& text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, uLong(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A temporary tree:
//   <tmp>/secret.txt                 outside the root
//   <tmp>/root/index.html
//   <tmp>/root/data.txt              "0123456789"
//   <tmp>/root/app.js, logo.png
//   <tmp>/root/sub/index.html
//   <tmp>/root/list/...              no index: listed
//   <tmp>/root/out -> <tmp>          symlink leading out
//   <tmp>/root/leak.txt -> ../secret.txt
//   <tmp>/root/alias.txt -> data.txt (stays inside)
struct StaticFiles : ::testing::Test {
  fs::path tmp, root;
  // The contents and the in-memory gzip copies are kept here.
  web::FileCache cache;

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/static_files_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp = tmpl;
    // mkdtemp creates the folder with mode 0700. Without this the unprivileged user that some
    // tests switch to could not reach the files below it.
    fs::permissions(tmp, fs::perms(0755));
    root = tmp / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(root / "list" / "inner");
    write_file(tmp / "secret.txt", "top secret");
    write_file(root / "index.html", "<h1>home</h1>");
    write_file(root / "data.txt", "0123456789");
    write_file(root / "app.js", js_text());
    // Equal bytes compress very well, and 500 of them are more than the 400-byte stylesheet that
    // does get coded below. A plain reply for this file therefore comes down to its type.
    write_file(root / "logo.png", std::string(500, 'p'));
    write_file(root / "sub" / "index.html", "<p>sub</p>");
    write_file(root / "list" / "a&b.txt", "x");
    write_file(root / "list" / "<script>.txt", "y");
    fs::create_directory_symlink(tmp, root / "out");
    fs::create_symlink("../secret.txt", root / "leak.txt");
    fs::create_symlink("data.txt", root / "alias.txt");
  }

  // A folder left at 0555 would keep an ordinary user from deleting its entries, so write
  // permission comes back before remove_all. Symlinks are skipped because fs::permissions follows
  // them to their target. The error_code overloads are used so that a failed cleanup step is not
  // thrown as an exception.
  void TearDown() override {
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(tmp, ec)) {
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms(0755), ec);
    }
    fs::remove_all(tmp, ec);
  }

  // Builds 4890 bytes of repetitive text, which shrinks well and fits easily in gunzip's buffer.
  static std::string js_text() {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "console.log('line " + std::to_string(i) + "');\n";
    return s;
  }

  web::Context get(std::string path,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Context c;
    c.method = "GET";
    c.path = path;
    c.target = path;
    c.headers = std::move(headers);
    return c;
  }

  // True means a reply was written into `c`; false is a miss, which leaves the request to later
  // routes.
  bool serve(web::Context& c) { return web::serve_static(cache, c, root.c_str()); }
};

TEST_F(StaticFiles, DirectoryServesItsIndexWithFileHeaders) {
  for (const char* path : {"/", ""}) {
    auto c = get(path);
    ASSERT_TRUE(serve(c)) << path;
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(body(c), "<h1>home</h1>");
    EXPECT_EQ(c.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(c.reply_header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(c.reply_header("Last-Modified").ends_with(" GMT"));
    EXPECT_TRUE(c.reply_header("Cache-Control").empty());
    EXPECT_TRUE(c.reply_header("Content-Encoding").empty());
  }
  // A missing final slash, doubled slashes and a "." segment all have to resolve to the same
  // index.
  for (const char* path : {"/sub/", "/sub", "//sub/./"}) {
    auto c = get(path);
    ASSERT_TRUE(serve(c)) << path;
    EXPECT_EQ(body(c), "<p>sub</p>");
  }
}

TEST_F(StaticFiles, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/data.txt", "text/plain; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/logo.png", "image/png"},
  };
  for (const auto& k : cases) {
    auto c = get(k.path);
    ASSERT_TRUE(serve(c)) << k.path;
    EXPECT_EQ(c.content_type, k.type) << k.path;
  }
  write_file(root / "blob.unknownext", "zz");
  auto c = get("/blob.unknownext");
  ASSERT_TRUE(serve(c));
  EXPECT_EQ(c.content_type, "application/octet-stream");
}

TEST_F(StaticFiles, DirectoryWithoutIndexIsListedWithEscapedNames) {
  auto c = get("/list/");
  ASSERT_TRUE(serve(c));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.content_type, "text/html; charset=utf-8");
  // A name is escaped twice over, by place: as HTML in the visible text, where & becomes &amp;,
  // and as a percent code in the link, where it becomes %26.
  EXPECT_NE(body(c).find("a&amp;b.txt"), std::string::npos);
  EXPECT_NE(body(c).find("&lt;script&gt;.txt"), std::string::npos);
  EXPECT_EQ(body(c).find("<script>"), std::string::npos);
  EXPECT_NE(body(c).find("href=\"/list/inner/\""), std::string::npos);
  EXPECT_NE(body(c).find("href=\"/list/a%26b.txt\""), std::string::npos);
}

// The file has 10 bytes, so the last valid position is 9. An end past it is clamped (5-100 gives
// 5-9), and so is a suffix longer than the file (-50 gives 0-9). A start at 10 or an empty suffix
// has nothing to send and gets 416 with the size alone.
TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;  // "" = absent
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=10-20", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      // Several ranges and malformed ones: the whole file.
      {"bytes=0-1,3-4", 200, "0123456789", ""},
      {"bytes=4-2", 200, "0123456789", ""},
      {"bytes=x-y", 200, "0123456789", ""},
      {"lines=1-2", 200, "0123456789", ""},
  };
  for (const auto& k : cases) {
    // Accept-Encoding must not turn a range into a compressed body.
    auto c = get("/data.txt", {{"Range", k.range}, {"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(serve(c)) << k.range;
    EXPECT_EQ(c.status, k.status) << k.range;
    EXPECT_EQ(body(c), k.body) << k.range;
    EXPECT_EQ(c.reply_header("Content-Range"), k.content_range) << k.range;
    EXPECT_TRUE(c.reply_header("Content-Encoding").empty()) << k.range;
  }
}

TEST_F(StaticFiles, GzipCopyIsWrittenBesideTheFileAndReused) {
  const fs::path copy = root / "app.js.vexo4d.gz";
  auto c = get("/app.js", {{"Accept-Encoding", "br, gzip;q=0.8"}});
  ASSERT_TRUE(serve(c));
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.reply_header("Content-Encoding"), "gzip");
  EXPECT_EQ(c.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(gunzip(body(c)), js_text());
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(read_file(copy), body(c));

  // A newer copy beside the file is what gets sent.
  std::string marker = js_text();
  // One letter changes and the length stays, so the decoded reply tells whether the copy on disk
  // was sent or the script was compressed again.
  marker[0] = 'C';
  write_file(copy, gzip(marker));
  // Five seconds ahead leaves no doubt that the copy is newer, however coarse the file system's
  // timestamps are.
  fs::last_write_time(copy, fs::last_write_time(root / "app.js") + std::chrono::seconds(5));
  auto again = get("/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(serve(again));
  EXPECT_EQ(gunzip(body(again)), marker);

  // Once the file changes, the copy is made afresh.
  const std::string changed = js_text() + "// more\n";
  write_file(root / "app.js", changed);
  // Rewriting app.js alone could leave both times within one clock tick; moving the copy an hour
  // back makes it clearly out of date.
  fs::last_write_time(copy, fs::last_write_time(root / "app.js") - std::chrono::hours(1));
  auto fresh = get("/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(serve(fresh));
  EXPECT_EQ(gunzip(body(fresh)), changed);
  EXPECT_EQ(gunzip(read_file(copy)), changed);

  // The copy never shows in a listing.
  fs::remove(root / "index.html");
  auto list = get("/");
  ASSERT_TRUE(serve(list));
  EXPECT_EQ(body(list).find("vexo4d.gz"), std::string::npos);
}

TEST_F(StaticFiles, GzipOnlyWhenAcceptedAndCompressible) {
  struct Case {
    const char* path;
    const char* accept;
  } cases[] = {
      {"/app.js", ""},
      {"/app.js", "br, deflate"},
      {"/app.js", "gzip;q=0"},
      {"/app.js", "gzip; q = 0"},
      {"/app.js", "gzip;level=1;Q=0.00"},
      {"/app.js", "*;q=0"},
      {"/logo.png", "gzip"},
  };
  for (const auto& k : cases) {
    auto c = get(k.path, {{"Accept-Encoding", k.accept}});
    ASSERT_TRUE(serve(c)) << k.path << " " << k.accept;
    EXPECT_TRUE(c.reply_header("Content-Encoding").empty()) << k.path << " " << k.accept;
    // `k.path + 1` drops the leading slash. Joining an absolute path with operator/ would discard
    // root and read from the top of the file system.
    EXPECT_EQ(body(c), read_file(root / (k.path + 1)));
  }
  EXPECT_FALSE(fs::exists(root / "logo.png.vexo4d.gz"));
}

TEST_F(StaticFiles, ReadOnlyFolderKeepsTheGzipCopyInMemory) {
  fs::create_directory(root / "ro");
  write_file(root / "ro" / "style.css", std::string(3000, 'a') + "body{color:red}");
  fs::permissions(root / "ro", fs::perms(0555));
  // Root ignores folder permissions: check as an ordinary user.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // Only the effective user changes. The real user stays root, which is what allows the switch
    // back to 0 afterwards.
    ASSERT_EQ(::seteuid(65534), 0);
  }
  web::Context first = get("/ro/style.css", {{"Accept-Encoding", "gzip"}});
  web::Context second = get("/ro/style.css", {{"Accept-Encoding", "gzip"}});
  const bool served = serve(first) && serve(second);
  if (as_root) {
    // This comes before the check of `served`: a failed ASSERT returns at once and would leave the
    // rest of the process running as the other user.
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(first.reply_header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(body(first)), std::string(3000, 'a') + "body{color:red}");
  EXPECT_EQ(body(second), body(first));
  // The stylesheet is the folder's single entry, so no gzip copy was written there.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "ro"), fs::directory_iterator()), 1);
}

TEST_F(StaticFiles, PathsLeavingTheRootAreMisses) {
  // The spellings cover plain and percent-encoded dots, slashes and a backslash, and symlinks
  // leading out. An encoded NUL would end a C string right after "/data.txt", and %zz is not a
  // valid code.
  const char* paths[] = {
      "/../secret.txt",
      "/sub/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/..%5csecret.txt",
      "/out/secret.txt",
      "/out/",
      "/leak.txt",
      "/data.txt%00.png",
      "/%zz",
      "/nothing-here",
      "relative.txt",
  };
  for (const char* path : paths) {
    auto c = get(path);
    EXPECT_FALSE(serve(c)) << path;
    // A miss leaves the reply untouched for the later routes.
    EXPECT_EQ(c.status, 200) << path;
    EXPECT_TRUE(body(c).empty()) << path;
    EXPECT_TRUE(c.content_type.empty()) << path;
    EXPECT_TRUE(c.reply_headers.empty()) << path;
  }
  // A symlink that stays inside the root is served.
  auto c = get("/alias.txt");
  ASSERT_TRUE(serve(c));
  EXPECT_EQ(body(c), "0123456789");
}

TEST_F(StaticFiles, PercentEncodedNamesAreDecodedOnce) {
  write_file(root / "a b.txt", "spaced");
  write_file(root / "100%.txt", "percent");
  auto spaced = get("/a%20b.txt");
  ASSERT_TRUE(serve(spaced));
  EXPECT_EQ(body(spaced), "spaced");
  auto percent = get("/100%25.txt");
  ASSERT_TRUE(serve(percent));
  EXPECT_EQ(body(percent), "percent");
  // One decoding turns %2520 into %20, and no file is called "a%20b.txt". A second decoding would
  // wrongly reach "a b.txt".
  auto twice = get("/a%2520b.txt");
  EXPECT_FALSE(serve(twice));
}

TEST_F(StaticFiles, ChangedFileIsNotServedStaleFromTheCache) {
  auto c = get("/data.txt");
  ASSERT_TRUE(serve(c));
  // The text grows from 10 to 12 bytes, so the change is visible in the size even if both writes
  // carry the same timestamp.
  write_file(root / "data.txt", "new contents");
  auto again = get("/data.txt");
  ASSERT_TRUE(serve(again));
  EXPECT_EQ(body(again), "new contents");
}

TEST_F(StaticFiles, ReplacedFileOfTheSameSizeAndAnOlderTimeGetsAFreshGzipCopy) {
  // A deploy with rsync -a / tar / cp -p: same size, the older time of the
  // source tree, put in place by rename. Both where the copy is written
  // beside the file and where it is kept in memory (a read-only folder).
  const std::string first(400, 'a'), second(400, 'b');
  for (const char* folder : {"rw", "ro"}) {
    const bool read_only = folder == std::string("ro");
    const fs::path dir = root / folder, file = dir / "same.css";
    const std::string url = std::string("/") + folder + "/same.css";
    fs::create_directory(dir);
    write_file(file, first);
    // Root ignores folder permissions: the read-only folder is served as an
    // ordinary user.
    const auto serve_as_user = [&](web::Context& c) {
      // The mode is set before the user switch, since only the owner or root may change it. It
      // returns to 0755 after the switch back, so that the rename below can replace the file.
      if (read_only) fs::permissions(dir, fs::perms(0555));
      const bool as_root = read_only && ::geteuid() == 0;
      if (as_root) {
        EXPECT_EQ(::seteuid(65534), 0);
      }
      const bool served = serve(c);
      if (as_root) {
        EXPECT_EQ(::seteuid(0), 0);
      }
      fs::permissions(dir, fs::perms(0755));
      return served;
    };
    auto c = get(url, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(serve_as_user(c)) << folder;
    ASSERT_EQ(gunzip(body(c)), first) << folder;
    EXPECT_EQ(fs::exists(root / folder / "same.css.vexo4d.gz"), !read_only) << folder;

    // The replacement is a day older than the original, so the gzip copy already made still looks
    // newer than its source. Comparing those times alone would send the old text.
    const auto older = fs::last_write_time(file) - std::chrono::hours(24);
    write_file(tmp / "same.css", second);
    fs::last_write_time(tmp / "same.css", older);
    // Renaming keeps the modification time set above and puts a different file under the old name.
    // The source lies in the same temporary tree, because rename does not work across file
    // systems.
    fs::rename(tmp / "same.css", file);
    auto again = get(url, {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(serve_as_user(again)) << folder;
    EXPECT_EQ(gunzip(body(again)), second) << folder;
    // Without Accept-Encoding the raw contents are needed, so this checks that they are not stale
    // either.
    auto plain = get(url);
    ASSERT_TRUE(serve_as_user(plain)) << folder;
    EXPECT_EQ(body(plain), second) << folder;
  }
}

TEST_F(StaticFiles, LargeFilesAreSentFromTheOpenFileAsTheyAre) {
  // Above the size kept in memory: a slice of the open file, whole or a
  // range, never coded (that would hold the whole file per request).
  std::string big(17 * 1024 * 1024, 'x');
  // A letter at the start of each 4096-byte block makes offsets visible: position 8192 is block 2,
  // hence 'c', and the range requested below must read "cxxxxxxx".
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i / 4096 % 26);
  write_file(root / "big.js", big);
  auto c = get("/big.js", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(serve(c));
  ASSERT_TRUE(c.reply_file);
  EXPECT_EQ(c.reply_file->held, nullptr);
  EXPECT_TRUE(c.reply_body.empty());
  EXPECT_TRUE(c.reply_header("Content-Encoding").empty());
  EXPECT_EQ(body(c), big);

  auto part = get("/big.js", {{"Range", "bytes=8192-8199"}});
  ASSERT_TRUE(serve(part));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(body(part), big.substr(8192, 8));

  // Cut short while being sent: the reader sees fewer bytes than promised.
  auto cut = get("/big.js");
  ASSERT_TRUE(serve(cut));
  // Resizing changes the file the reply already has open, unlike a rename, which would leave that
  // one whole. From offset 990 of the remaining 1000 bytes, 10 can be read although 64 are asked
  // for.
  fs::resize_file(root / "big.js", 1000);
  char piece[64];
  EXPECT_EQ(web::read_piece(*cut.reply_file, 990, piece, sizeof piece), 10u);
}

}  // namespace
