// The static file server's mapping of a request path to a file below its
// root, with a Range header: nothing outside the root is ever served, through
// "..", escapes or links that point out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "web/static_files.hpp"

namespace {

// Text that only files and names outside the root hold.
constexpr std::string_view kOutside = "OUTSIDE-THE-ROOT";
std::string scratch;
std::string root;
web::FileCache cache;

void write(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char folder[] = "/tmp/vexo4d-fuzz-static.XXXXXX";
  if (::mkdtemp(folder) == nullptr) std::abort();
  scratch = folder;
  root = scratch + "/public";
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  });
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/assets").c_str(), 0755);
  ::mkdir((root + "/empty").c_str(), 0755);
  ::mkdir((scratch + "/OUTSIDE-THE-ROOT-dir").c_str(), 0755);
  write(root + "/index.html", "<html>index</html>");
  write(root + "/assets/app.js", "console.log('app');");
  write(root + "/assets/a b%.css", "body{}");
  write(scratch + "/OUTSIDE-THE-ROOT.txt", "OUTSIDE-THE-ROOT secret");
  // Links that lead out of the root must not be followed out of it.
  if (::symlink("../OUTSIDE-THE-ROOT.txt", (root + "/secret.txt").c_str()) != 0 ||
      ::symlink("..", (root + "/up").c_str()) != 0 ||
      ::symlink("../OUTSIDE-THE-ROOT-dir", (root + "/assets/away").c_str()) != 0)
    std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the path, the second (if any) the Range header.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  web::Context c;
  c.method = "GET";
  c.target = std::string(input.substr(0, eol));
  c.path = c.target;
  if (eol != std::string_view::npos) c.headers.emplace_back("Range", input.substr(eol + 1));
  if (!web::serve_static(cache, c, root.c_str())) return 0;
  // The reply's bytes, whether set as text or as a slice of a file.
  std::string sent = c.reply_body;
  if (c.reply_file) {
    std::string piece(c.reply_file->length, '\0');
    piece.resize(web::read_piece(*c.reply_file, 0, piece.data(), piece.size()));
    sent += piece;
  }
  if (sent.find(kOutside) != std::string::npos) std::abort();
  return 0;
}
