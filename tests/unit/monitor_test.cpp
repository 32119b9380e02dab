/*
 * Calls web::dashboard on a context built by hand, with no server, and checks its two replies:
 * JSON figures when Accept is exactly application/json, the HTML page for the other values tried.
 * The figures change from run to run, so split_numbers parts the JSON into a shape, compared
 * exactly, and numbers, checked against bounds. A socket opened before the sample gives the
 * connection counts a known minimum.
 */
#include "web/monitor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

web::Context get_dashboard(std::string accept) {
  web::Context c;
  c.method = "GET";
  c.path = c.target = "/dashboard";
  if (!accept.empty()) c.headers.emplace_back("Accept", accept);
  return c;
}

// The body with every number replaced by "N", and the numbers in order.
std::pair<std::string, std::vector<std::string>> split_numbers(const std::string& json) {
  std::pair<std::string, std::vector<std::string>> out;
  for (size_t i = 0; i < json.size();) {
    // Takes the longest run of characters a number may hold, so 1.5e-05 becomes one N. A key with
    // an e in it would be cut up too; the expected keys have none.
    size_t j = json.find_first_not_of("0123456789.eE+-", i);
    if (j == std::string::npos) j = json.size();
    if (j == i) {
      out.first += json[i++];
      continue;
    }
    out.first += 'N';
    out.second.push_back(json.substr(i, j - i));
    i = j;
  }
  return out;
}

TEST(Monitor, JsonFiguresInFixedKeyOrder) {
  // A listening TCP socket of this process, open before the first sample.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  // A monitor samples once when it is built.
  const web::Monitor monitor;
  auto c = get_dashboard("application/json");
  web::dashboard(monitor, c);
  ::close(fd);

  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.content_type, "application/json");
  const auto [shape, numbers] = split_numbers(c.reply_body);
  // Eight Ns are matched here, which makes indexes 0 to 7 valid below; a mismatch ends the test
  // first.
  ASSERT_EQ(shape, R"({"pid":{"cpu":N,"ram":N,"conns":N},)"
                   R"("os":{"cpu":N,"ram":N,"total_ram":N,"load_avg":N,"conns":N}})")
      << c.reply_body;
  // The ram, total_ram and conns figures must be whole, and stoll alone would quietly read 12.5 as
  // 12. The cpu and load_avg figures at 0, 3 and 6 may have a fraction.
  for (size_t i : {1, 2, 4, 5, 7}) {
    EXPECT_EQ(numbers[i].find_first_not_of("0123456789"), std::string::npos) << numbers[i];
  }
  const long long pid_ram = std::stoll(numbers[1]), pid_conns = std::stoll(numbers[2]);
  const long long used = std::stoll(numbers[4]), total = std::stoll(numbers[5]);
  EXPECT_GT(pid_ram, 0);
  EXPECT_GE(pid_conns, 1);  // the listening socket
  EXPECT_GT(used, 0);
  EXPECT_GE(total, used);
  EXPECT_GE(std::stoll(numbers[7]), 1);
  EXPECT_GE(std::stod(numbers[0]), 0);
  EXPECT_GE(std::stod(numbers[3]), 0);
  EXPECT_GE(std::stod(numbers[6]), 0);
}

TEST(Monitor, AnyOtherAcceptGetsTheSelfContainedPage) {
  const web::Monitor monitor;
  // A list that begins with application/json still gets the page. For the empty value
  // get_dashboard adds no Accept header at all.
  for (const char* accept : {"application/json, text/plain", "text/html", "", "application/JSON"}) {
    auto c = get_dashboard(accept);
    web::dashboard(monitor, c);
    EXPECT_EQ(c.status, 200) << accept;
    EXPECT_EQ(c.content_type, "text/html; charset=utf-8") << accept;
    EXPECT_NE(c.reply_body.find("<canvas"), std::string::npos);
    EXPECT_NE(c.reply_body.find("application/json"), std::string::npos);
    // Nothing loaded from elsewhere.
    EXPECT_EQ(c.reply_body.find("src="), std::string::npos);
    EXPECT_EQ(c.reply_body.find("http://"), std::string::npos);
    EXPECT_EQ(c.reply_body.find("https://"), std::string::npos);
  }
}

}  // namespace
