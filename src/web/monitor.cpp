/*
 * Samples the CPU, memory, load and TCP socket figures of the process and the system from /proc,
 * and serves them as a page or as JSON. The constructor takes one sample itself, so latest has
 * figures from the start, and then hands the work to a sampler with a one-second interval. Each
 * sample keeps its raw counters in m.previous, because CPU use is the difference between two
 * readings. Only the finished figures are shared with requests, under figures_mu.
 */
#include "web/monitor.hpp"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/abort.hpp"
#include "base/json.hpp"
#include "web/dashboard_page.hpp"
#include "web/page_headers.hpp"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

using Figures = Monitor::Figures;

// Trims the heap once per quiet spell: the first sample that finds no new answers calls
// malloc_trim, later ones skip it, and a new answer arms it again. Walking the heap each second
// while idle would gain nothing.
void give_back_when_quiet(Monitor& m) {
  const std::uint64_t now = m.answered.load(std::memory_order_relaxed);
  if (now != m.answered_at_last_sample) {
    m.answered_at_last_sample = now;
    m.trimmed = false;
  } else if (!m.trimmed) {
    ::malloc_trim(0);
    m.trimmed = true;
  }
}

std::string read_text(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// utime + stime of this process, in clock ticks.
std::uint64_t process_ticks() {
  std::string stat = read_text("/proc/self/stat");
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  auto close = stat.rfind(')');
  // An unreadable file gives empty text and ends here as 0 ticks.
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // Fields 3..15; utime is field 14, stime field 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

std::int64_t process_rss() {
  std::istringstream in(read_text("/proc/self/statm"));
  std::int64_t size = 0, resident = 0;
  in >> size >> resident;
  // statm counts in pages, and its second number is the resident set.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Busy and total jiffies of the whole system.
void system_ticks(std::uint64_t& busy, std::uint64_t& total) {
  std::istringstream in(read_text("/proc/stat"));
  std::string cpu;
  in >> cpu;
  // The first line of /proc/stat sums all CPUs. Fields a kernel does not report stay 0 and add
  // nothing.
  std::uint64_t v[10] = {};
  for (auto& x : v) {
    if (!(in >> x)) break;
  }
  // user nice system idle iowait irq softirq steal (guest time is already in user/nice).
  std::uint64_t idle = v[3] + v[4];
  total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
  busy = total - idle;
}

void memory(std::int64_t& used, std::int64_t& total) {
  std::istringstream in(read_text("/proc/meminfo"));
  std::string key;
  std::int64_t value = 0, mem_total = 0, available = 0;
  std::string unit;
  while (in >> key >> value) {
    // Takes the rest of the line, so rows with "kB" and rows without a unit both leave the stream
    // at the next key. The values used are in kB, hence the 1024.
    std::getline(in, unit);
    if (key == "MemTotal:") mem_total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
  }
  total = mem_total;
  used = mem_total - available;
}

double load_average() {
  std::istringstream in(read_text("/proc/loadavg"));
  double one = 0;
  in >> one;
  return one;
}

// Every TCP socket of the system (IPv4 and IPv6): how many, and their
// inodes. One pass: reading these files walks the kernel's whole socket
// table each time.
struct TcpSockets {
  std::int64_t count = 0;
  std::unordered_set<std::uint64_t> inodes;
};

TcpSockets tcp_sockets() {
  TcpSockets all;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(read_text(path));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      // Every row counts whatever its state, so listening and closing sockets are in the system's
      // figure too.
      ++all.count;
      std::istringstream fields(line);
      std::string f;
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
      for (int i = 0; i < 10 && fields >> f; ++i) {
      }
      // After ten reads `f` holds the tenth field, the inode.
      if (!f.empty()) all.inodes.insert(std::strtoull(f.c_str(), nullptr, 10));
    }
  }
  return all;
}

// TCP sockets among this process's open files.
std::int64_t process_tcp_conns(const std::unordered_set<std::uint64_t>& tcp) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  std::int64_t n = 0;
  char target[64];
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t len = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
    if (len <= 0) continue;
    // readlinkat writes no terminating zero, so the length must come from its result.
    std::string_view t(target, size_t(len));
    if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
    std::uint64_t inode = 0;
    // "socket:[12345]" has 14 characters; dropping the 8 in front and the bracket behind leaves 14
    // - 9 = 5 digits.
    auto digits = t.substr(8, t.size() - 9);
    std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    // Sockets no longer tied to a file are listed with inode 0, which must not match.
    if (inode != 0 && tcp.contains(inode)) ++n;
  }
  ::closedir(d);
  return n;
}

void sample(Monitor& m) {
  const auto now = Clock::now();
  Figures f;
  const std::uint64_t pid_ticks = process_ticks();
  std::uint64_t busy = 0, total = 0;
  system_ticks(busy, total);
  if (m.previous.valid) {
    const double seconds = std::chrono::duration<double>(now - m.previous.when).count();
    const double hz = double(::sysconf(_SC_CLK_TCK));
    if (seconds > 0 && hz > 0) {
      const double percent = double(pid_ticks - m.previous.pid_ticks) / hz / seconds * 100.0;
      f.pid_cpu = percent / 10.0;
    }
  }
  // The first sample compares with the counters since boot.
  const std::uint64_t d_total = total - m.previous.os_total;
  // The subtraction above is unsigned and would wrap if a failed read gave 0, so the counters must
  // not have gone back. 100 busy ticks out of 400 give 25 percent.
  if (d_total > 0 && total >= m.previous.os_total && busy >= m.previous.os_busy) {
    f.os_cpu = double(busy - m.previous.os_busy) / double(d_total) * 100.0;
  }
  m.previous = {true, now, pid_ticks, busy, total};

  f.pid_ram = process_rss();
  memory(f.os_ram, f.os_total_ram);
  f.os_load_avg = load_average();
  const TcpSockets tcp = tcp_sockets();
  f.pid_conns = process_tcp_conns(tcp.inodes);
  f.os_conns = tcp.count;

  // The slow reads of /proc are done by now; the lock covers just the copy, so a request hardly
  // waits for a sample.
  std::lock_guard lock(m.figures_mu);
  m.figures = f;
}

// Two decimals are plenty for a chart and keep the text short.
std::string two_decimals(double v) {
  // JSON has no way to write NaN or infinity, so those become 0.
  if (!std::isfinite(v)) v = 0;
  // 12.3456 becomes 1234.56, rounds to 1235 and comes back as 12.35; to_chars then prints no
  // padding, so 3.0 is "3".
  v = std::round(v * 100.0) / 100.0;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A key and its value as JSON number text.
using Figure = std::pair<std::string_view, std::string>;

void append_object(base::json::Writer& w, std::string_view key,
                   std::initializer_list<Figure> figures) {
  w.key(key);
  w.begin_object();
  for (const auto& [name, number] : figures) {
    w.key(name);
    w.raw(number);
  }
  w.end_object();
}

std::string figures_json(const Figures& f) {
  base::json::Writer w;
  w.out.reserve(160);
  w.begin_object();
  append_object(w, "pid",
                {{"cpu", two_decimals(f.pid_cpu)},
                 {"ram", std::to_string(f.pid_ram)},
                 {"conns", std::to_string(f.pid_conns)}});
  append_object(w, "os",
                {{"cpu", two_decimals(f.os_cpu)},
                 {"ram", std::to_string(f.os_ram)},
                 {"total_ram", std::to_string(f.os_total_ram)},
                 {"load_avg", two_decimals(f.os_load_avg)},
                 {"conns", std::to_string(f.os_conns)}});
  w.end_object();
  // A member of a local is not moved implicitly on return, so without the move the text would be
  // copied.
  return std::move(w.out);
}

}  // namespace

Monitor::Monitor() {
  // Runs to its end before the sampler exists, so the two never touch m.previous, which has no
  // lock, at once.
  sample(*this);
  sampler.emplace(std::chrono::seconds(1), [this] {
    sample(*this);
    give_back_when_quiet(*this);
  });
}

Figures Monitor::latest() const {
  // Copying under the lock gives the caller figures that all come from one sample.
  std::lock_guard lock(figures_mu);
  return figures;
}

void dashboard(const Monitor& monitor, Context& c) {
  if (c.method != "GET") base::abort_request("Method Not Allowed", 405);
  // The same address serves page and data. The match is exact: an Accept that lists further types
  // gets the page.
  if (c.header("Accept") == "application/json") {
    reply_json(c, 200, figures_json(monitor.latest()));
    return;
  }
  // Worked out from the page's text on first use and then kept, as the page is a constant.
  static const std::string policy = inline_page_policy(kDashboardPage);
  add_static_headers(c);
  c.set_reply_header("Content-Security-Policy", policy);
  reply(c, 200, "text/html; charset=utf-8", std::string(kDashboardPage));
}

}  // namespace web
