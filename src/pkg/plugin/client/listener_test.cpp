/*
 * Pins down when the listener's queue blocks, drains and refuses. Calls that are expected to block
 * run in tasks of their own and are released by an accept or a close, so each join also shows that
 * the waiting call returned.
 */
#include "pkg/plugin/client/listener.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/pipe.h"
#include "base/task.h"
#include "base/testutil/watchdog.h"

namespace qev::plugin::client {
namespace {

// The other end of the pipe is dropped: the tests queue and compare connections but never read or
// write them.
base::ConnPtr NewConn() {
  return base::NewPipe().first;
}

TEST(Listener, FullQueueWaitsForAnAccept) {
  auto l = NewProxyListener();
  std::vector<base::ConnPtr> queued;
  for (size_t i = 0; i < kListenerQueue; i++) {
    queued.push_back(NewConn());
    ASSERT_FALSE(l->PutConn(queued.back()));
  }
  std::atomic<bool> put{false};
  base::ConnPtr extra = NewConn();
  base::Task t = base::Go([&] {
    EXPECT_FALSE(l->PutConn(extra));
    put = true;
  });
  EXPECT_FALSE(put) << "the 65th connection went in without an accept";
  // Connections leave in the order they came, so this returns the first one and frees the slot the
  // 65th is waiting for.
  base::ConnResult first = l->Accept();
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.conn, queued[0]);
  t.Join();
  EXPECT_TRUE(put);
}

TEST(Listener, CloseDrainsThenRefuses) {
  auto l = NewProxyListener();
  base::ConnPtr a = NewConn(), b = NewConn();
  ASSERT_FALSE(l->PutConn(a));
  ASSERT_FALSE(l->PutConn(b));
  // The second close succeeds as well, and the two queued connections still come out before the
  // error does.
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(l->Accept().conn, a);
  EXPECT_EQ(l->Accept().conn, b);
  base::ConnResult r = l->Accept();
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_EQ(r.err.Text(), "listener closed");
  base::ConnPtr late = NewConn();
  EXPECT_TRUE(l->PutConn(late));
  EXPECT_EQ(l->Addr(), base::Addr("tcp", ""));
}

TEST(Listener, CloseWakesBlockedCalls) {
  auto l = NewProxyListener();
  base::Task accept = base::Go([&] { EXPECT_EQ(l->Accept().err.Text(), "listener closed"); });
  auto full = NewProxyListener();
  // Filled to the limit so that the put below finds no slot, while the other listener stays empty
  // for the blocked accept.
  for (size_t i = 0; i < kListenerQueue; i++) ASSERT_FALSE(full->PutConn(NewConn()));
  std::atomic<bool> refused{false};
  base::Task put = base::Go([&] { refused = static_cast<bool>(full->PutConn(NewConn())); });
  (void)l->Close();     // nothing to do if closing fails
  (void)full->Close();  // nothing to do if closing fails
  accept.Join();
  put.Join();
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace qev::plugin::client
