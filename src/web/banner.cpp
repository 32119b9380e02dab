/*
 * Builds the start-up box as one string and writes it to standard output in a single call. Small
 * helpers pad each row to a fixed inner width, and the frame is drawn around the finished rows.
 * The padding counts bytes, so row text has to be ASCII for the right edge to line up.
 */
#include "web/banner.hpp"

#include <unistd.h>

#include <boost/version.hpp>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace web {
namespace {

std::size_t handler_count(const App& app) {
  // The three stages, static files and the monitoring page, then each route's
  // guard and handler.
  std::size_t n = 5;
  // Three routes of which one has a guard give 5 + 2 + 1 + 1 = 9.
  for (const auto& route : app.routes) n += route.guard ? 2 : 1;
  return n;
}

// An odd remainder goes to the right: 10 characters in a width of 49 get 19 spaces before and 20
// after. Text wider than the box is returned uncut.
std::string centred(std::string_view text, std::size_t width) {
  const std::size_t left = text.size() < width ? (width - text.size()) / 2 : 0;
  std::string line(left, ' ');
  line += text;
  if (line.size() < width) line.append(width - line.size(), ' ');
  return line;
}

std::string dotted(std::string_view name, std::string_view value, std::size_t width) {
  std::string line(name);
  line += ' ';
  // The final 1 is the space before the value. "Processes" and "1" in 24 use 10 + 1 + 1 = 12,
  // which leaves 12 dots. A pair that is too long gets no dots and overruns the width.
  const std::size_t used = line.size() + value.size() + 1;
  line.append(used < width ? width - used : 0, '.');
  line += ' ';
  line += value;
  return line;
}

// Where a client on this host reaches a listener on `address`.
std::string reached_at(std::string_view address) {
  return address == "0.0.0.0" ? "127.0.0.1" : std::string(address);
}

}  // namespace

void print_banner(const App& app, std::string_view address, std::uint16_t port) {
  constexpr std::size_t kInner = 49;
  // BOOST_VERSION packs three numbers into one: 108400 gives 1, 84 and 0.
  const std::string version = std::to_string(BOOST_VERSION / 100000) + "." +
                              std::to_string(BOOST_VERSION / 100 % 1000) + "." +
                              std::to_string(BOOST_VERSION % 100);
  const std::string port_text = std::to_string(port);
  // The two-column rows must add up to kInner: 23 + 2 + 24 = 49.
  const std::vector<std::string> rows = {
      centred("vexo4d-backend on Boost.Beast " + version, kInner),
      centred("http://" + reached_at(address) + ":" + port_text, kInner),
      centred("(bound on host " + std::string(address) + " and port " + port_text + ")", kInner),
      std::string(kInner, ' '),
      dotted("Handlers", std::to_string(handler_count(app)), 23) + "  " +
          dotted("Processes", "1", 24),
      dotted("Prefork", "Disabled", 23) + "  " + dotted("PID", std::to_string(::getpid()), 24),
  };
  // The line character takes several bytes in UTF-8, so it is appended in a loop instead of
  // through the fill constructor. The extra 2 covers the space on either side of a row.
  std::string rule;
  for (std::size_t i = 0; i < kInner + 2; ++i) rule += "─";
  std::string banner = "\n ┌" + rule + "┐\n";
  for (const auto& row : rows) banner += " │ " + row + " │\n";
  banner += " └" + rule + "┘\n\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

}  // namespace web
