/*
 * Checks how an operation error renders its text and exposes its cause, then what a connection
 * inherits when it overrides only `Read`, `Write` and `Close`.
 */
#include "base/conn.h"

#include <gtest/gtest.h>

namespace qev::base {
namespace {

TEST(Conn, OpErrorTextAndMatching) {
  Addr local("tcp", *ParseIPPort("127.0.0.1:5000"));
  Addr remote("tcp", *ParseIPPort("127.0.0.1:9"));
  struct Case {
    Error err;
    std::string_view text;
  };
  const Case cases[] = {
      {NewOpError("dial", "tcp", {}, remote, MakeError<SyscallError>("connect", kErrConnRefused)),
       "dial tcp 127.0.0.1:9: connect: connection refused"},
      {NewOpError("read", "tcp", local, remote, kErrTimeout),
       "read tcp 127.0.0.1:5000->127.0.0.1:9: i/o timeout"},
      {NewOpError("set", "wrap", {}, {}, kErrDeadlineNotSupported),
       "set wrap: deadline not supported"},
      {NewOpError("accept", "", local, {}, kErrClosed),
       "accept 127.0.0.1:5000: use of closed network connection"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.Text(), c.text);
  // The cause sits two layers down, inside a `SyscallError` inside the `OpError`, so `Is` has to
  // walk the whole chain.
  EXPECT_TRUE(Is(cases[0].err, kErrConnRefused));
  EXPECT_FALSE(IsTimeout(cases[0].err));
  EXPECT_TRUE(Is(cases[1].err, kErrTimeout));
  EXPECT_TRUE(IsTimeout(cases[1].err));
  EXPECT_TRUE(As<OpError>(cases[1].err)->Timeout());
  EXPECT_EQ(As<OpError>(cases[0].err)->addr(), remote);
  EXPECT_TRUE(IsTimeout(kErrConnTimedOut));
}

TEST(Conn, DeadlinesUnsupportedByDefault) {
  struct Bare : Conn {
    IoResult Read(std::span<uint8_t>) override { return {0, kEOF}; }
    IoResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
    Error Close() override { return {}; }
  } bare;
  // The inherited setters report failure, so a caller cannot mistake an ignored deadline for one
  // that will fire.
  EXPECT_EQ(bare.SetDeadline(Now()), kErrDeadlineNotSupported);
  EXPECT_EQ(bare.SetWriteDeadline(Now()), kErrDeadlineNotSupported);
  EXPECT_TRUE(bare.LocalAddr().empty());
}

}  // namespace
}  // namespace qev::base
