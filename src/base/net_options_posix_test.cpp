// The TCP options of a dialing socket as the system holds them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "base/net_dial.h"

namespace qev::base::net_internal {
namespace {

using namespace std::chrono_literals;

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(StreamOptionsTest, KeepAliveNoDelayAndUnsentLimit) {
  struct Case {
    Duration keep_alive;
    bool no_delay;
    int unsent_limit;
    int want_keep_alive;  // SO_KEEPALIVE
    int want_period;      // TCP_KEEPIDLE and TCP_KEEPINTVL, when on
  };
  const Case cases[] = {
      {0s, true, 0, 1, 15},                               // zero: on, with the default period
      {std::chrono::milliseconds(2500), false, 0, 1, 3},  // whole seconds, rounded up
      {std::chrono::milliseconds(1), true, 0, 1, 1},      // at least one second
      {40s, true, 65536, 1, 40},
      {-1s, true, 0, 0, 0},  // negative: off
  };
  for (const Case& c : cases) {
    Socket::NewResult opened = OpenSocket(AF_INET, SOCK_STREAM, Socket::Kind::kStream);
    ASSERT_FALSE(opened.err) << opened.err.Text();
    const int fd = opened.socket->fd();
    DialOptions options;
    options.keep_alive = c.keep_alive;
    options.no_delay = c.no_delay;
    options.unsent_limit = c.unsent_limit;
    ASSERT_FALSE(SetStreamOptions(fd, options));
    SCOPED_TRACE(c.keep_alive.count());
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NODELAY), c.no_delay ? 1 : 0);
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), c.want_keep_alive);
    if (c.want_keep_alive) {
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.want_period);
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.want_period);
    }
    if (c.unsent_limit > 0) {
      EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT), c.unsent_limit);
    }
  }
}

}  // namespace
}  // namespace qev::base::net_internal
