/*
 * Checks the pipe's blocking, closing and deadline rules through the two ends that NewPipe
 * returns. A write that has to block runs on a second thread while the test thread reads from the
 * other end. Its result goes into a local that is examined only after join, so the two threads
 * never touch it together.
 */
#include "base/pipe.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/bytes.h"
#include "base/signal.h"

namespace qev::base {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, WriteWaitsUntilEveryByteIsTaken) {
  auto [a, b] = NewPipe();
  IoResult put;
  DoneSignal written;
  std::thread writer([&, a = a] {
    put = a->Write(AsBytes("abcdef"));
    written.Close();
  });
  uint8_t buf[2];
  std::string got;
  // Two reads of two bytes take four of the six, which leaves the write blocked on "ef".
  for (int i = 0; i < 2; ++i) {
    IoResult r = b->Read(buf);
    ASSERT_FALSE(r.err);
    got += AsString(std::span(buf, r.n));
  }
  EXPECT_EQ(got, "abcd");
  EXPECT_FALSE(written.IsClosed()) << "two bytes are still to be taken";
  IoResult r = b->Read(buf);
  got += AsString(std::span(buf, r.n));
  EXPECT_TRUE(written.WaitFor(30s));
  writer.join();
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(put.n, 6u);
  EXPECT_FALSE(put.err);
}

TEST(Pipe, CloseRules) {
  auto [a, b] = NewPipe();
  EXPECT_EQ(a->LocalAddr(), Addr("pipe", "pipe"));
  EXPECT_EQ(b->RemoteAddr().String(), "pipe");
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(a->Close()) << "closing again succeeds";
  uint8_t buf[4];
  EXPECT_EQ(a->Read(buf).err, kErrClosedPipe);
  EXPECT_EQ(a->Write(AsBytes("x")).err, kErrClosedPipe);
  EXPECT_EQ(b->Read(buf).err, kEOF);
  EXPECT_EQ(b->Write(AsBytes("x")).err, kErrClosedPipe);
  // b itself was never closed; the error comes from its closed peer.
  EXPECT_EQ(b->SetDeadline(Now()), kErrClosedPipe);

  auto [c, d] = NewPipe();
  c.reset();
  EXPECT_EQ(d->Read(buf).err, kEOF) << "an end that is dropped is closed";
}

TEST(Pipe, DeadlineKeepsWhatWasTaken) {
  auto [a, b] = NewPipe();
  IoResult put;
  std::thread writer([&, a = a] { put = a->Write(AsBytes("0123456789")); });
  uint8_t buf[3];
  // Reading before the write deadline is set fixes the count at 3 of the 10 bytes.
  IoResult r = b->Read(buf);
  ASSERT_EQ(r.n, 3u);
  (void)a->SetWriteDeadline(Now());  // fails only when closed or without deadlines
  writer.join();
  EXPECT_EQ(put.n, 3u) << "the count is what the reader took";
  EXPECT_EQ(put.err, kErrTimeout);
  // Without a deadline this read would block for good, as no writer is left.
  ASSERT_FALSE(b->SetReadDeadline(Now() + 10ms));
  EXPECT_EQ(b->Read(buf).err, kErrTimeout) << "the rest was taken back with the write";
}

}  // namespace
}  // namespace qev::base
