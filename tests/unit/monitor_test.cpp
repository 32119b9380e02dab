#include "web/monitor.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

namespace {

web::Context get_dashboard(std::string accept) {
  web::Context c;
  c.method = "GET";
  c.path = c.target = "/dashboard";
  if (!accept.empty()) c.headers.emplace_back("Accept", accept);
  return c;
}

long long field(const std::string& json, const std::string& pattern) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(json, m, std::regex(pattern))) << pattern;
  return m.empty() ? -1 : std::stoll(m[1]);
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

  web::start_monitor();
  auto c = get_dashboard("application/json");
  web::dashboard(c);
  ::close(fd);

  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.content_type, "application/json");
  const std::string num = R"(-?\d+(\.\d+)?(e[-+]?\d+)?)";
  const std::string integer = R"(\d+)";
  const std::regex shape("\\{\"pid\":\\{\"cpu\":" + num + ",\"ram\":" + integer +
                         ",\"conns\":" + integer + "\\},\"os\":\\{\"cpu\":" + num +
                         ",\"ram\":" + integer + ",\"total_ram\":" + integer +
                         ",\"load_avg\":" + num + ",\"conns\":" + integer + "\\}\\}");
  EXPECT_TRUE(std::regex_match(c.reply_body, shape)) << c.reply_body;

  const auto& body = c.reply_body;
  EXPECT_GT(field(body, R"("pid":\{[^}]*"ram":(\d+))"), 0);
  EXPECT_GE(field(body, R"("pid":\{[^}]*"conns":(\d+))"), 1);
  const long long used = field(body, R"("os":\{[^}]*"ram":(\d+))");
  const long long total = field(body, R"("total_ram":(\d+))");
  EXPECT_GT(used, 0);
  EXPECT_GE(total, used);
  EXPECT_GE(field(body, R"("os":\{[^}]*"conns":(\d+))"), 1);
}

TEST(Monitor, AnyOtherAcceptGetsTheSelfContainedPage) {
  for (const char* accept : {"application/json, text/plain", "text/html", "", "application/JSON"}) {
    auto c = get_dashboard(accept);
    web::dashboard(c);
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
