/*
 * Tests the connection adapters and the internal listener, mostly over recording connections that
 * count closes and note the size of each write. Pipes and a loopback TCP pair serve where the
 * other end must see a timeout, data or end of stream. The threaded cases join their threads
 * before comparing the results.
 */
#include "pkg/util/net/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto/testutil.h"
#include "base/net.h"
#include "base/pipe.h"
#include "pkg/util/net/listener.h"
#include "vantik/io/io.h"

namespace qev::util::net {
namespace {

using base::crypto::testutil::RecordingConn;

TEST(WrapReadWriteCloserConn, WithoutAConnectionUnder) {
  auto stream = std::make_shared<RecordingConn>();
  auto c = WrapReadWriteCloserToConn(stream, nullptr);
  base::Error err = c->SetReadDeadline(base::Now());
  EXPECT_EQ(err.Text(), "set wrap: deadline not supported");
  // The text alone could come from a flat error; Is and As check that the cause and the operation
  // error can both be reached by callers.
  EXPECT_TRUE(base::Is(err, base::kErrDeadlineNotSupported));
  ASSERT_NE(base::As<base::OpError>(err), nullptr);
  EXPECT_TRUE(c->SetDeadline(base::Now()));
  EXPECT_TRUE(c->SetWriteDeadline(base::Now()));
  EXPECT_EQ(c->LocalAddr().String(), "<nil>");
  EXPECT_EQ(c->LocalAddr().Network(), "tcp");
  EXPECT_EQ(c->RemoteAddr(), base::Addr("tcp", ""));
  // The override is of another kind than the empty TCP address, which shows that the address is
  // replaced whole, network included.
  c->SetRemoteAddr(base::Addr("udp", *base::ParseIPPort("192.0.2.1:53")));
  EXPECT_EQ(c->RemoteAddr().String(), "192.0.2.1:53");
  (void)c->Close();  // nothing to do if closing fails
  EXPECT_EQ(stream->closes, 1);
}

TEST(WrapReadWriteCloserConn, OverAConnection) {
  base::ListenResult l = base::ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(l.err);
  base::ConnResult dialed = base::DialTCP(l.listener->Addr().String());
  // Dialing first on the same thread works because the system completes the handshake from the
  // listen queue before Accept is called.
  base::ConnResult accepted = l.listener->Accept();
  ASSERT_FALSE(dialed.err || accepted.err);
  base::ConnPtr under = dialed.conn;
  // The stream passes bytes straight to the connection and closes it through the lambda; the
  // wrapper itself closes just its stream.
  auto stream = vantik::io::WrapReadWriteCloser(under, under, [under] { return under->Close(); });
  auto c = WrapReadWriteCloserToConn(stream, under);
  EXPECT_EQ(c->LocalAddr(), under->LocalAddr());
  EXPECT_EQ(c->RemoteAddr(), under->RemoteAddr());
  // A deadline of now has passed by the time Read runs, so the read times out instead of waiting
  // for a peer that sends nothing.
  ASSERT_FALSE(c->SetReadDeadline(base::Now()));
  uint8_t buf[1];
  EXPECT_TRUE(base::IsTimeout(c->Read(buf).err)) << "the deadline reached the connection";
  ASSERT_FALSE(c->SetReadDeadline({}));
  EXPECT_EQ(c->Write(base::AsBytes("x")).n, 1u);
  EXPECT_EQ(accepted.conn->Read(buf).n, 1u);
  (void)c->Close();  // nothing to do if closing fails
  // End of stream at the peer shows that the close went through the stream down to the TCP
  // connection.
  EXPECT_EQ(accepted.conn->Read(buf).err, base::kEOF);
  (void)l.listener->Close();  // nothing to do if closing fails
}

// Writes inside a batch reach the connection as one write, in order; outside a batch each goes
// on its own; a batch too large to hold goes out in parts; a failure is the flush's.
TEST(BatchWriteConn, GathersTheWritesOfABatchIntoOne) {
  auto under = std::make_shared<RecordingConn>();
  BatchWriteConn c(under);
  EXPECT_EQ(c.Write(base::AsBytes("solo")).n, 4u);
  c.BeginBatch();
  for (const char* part : {"one,", "two,", "three"}) {
    base::IoResult r = c.Write(base::AsBytes(part));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, std::string_view(part).size());
  }
  EXPECT_EQ(under->out.writes, std::vector<size_t>({4})) << "nothing goes out before the flush";
  EXPECT_FALSE(c.FlushBatch());
  // The three parts have 4, 4 and 5 bytes, hence one write of 13 after the solo write of 4.
  EXPECT_EQ(under->out.writes, std::vector<size_t>({4, 13}));
  EXPECT_EQ(base::AsString(under->out.data), "soloone,two,three");
  c.BeginBatch();
  EXPECT_FALSE(c.FlushBatch()) << "an empty batch writes nothing";
  EXPECT_EQ(under->out.writes.size(), 2u);

  // One byte below the bound, so this write alone stays in the buffer. The next 2 bytes bring it
  // to 65537 and send everything at once, which leaves just "z" for the flush.
  const std::vector<uint8_t> big(BatchWriteConn::kBatchFlushBytes - 1, 'b');
  c.BeginBatch();
  (void)c.Write(big);  // the reader checks what arrives
  // the reader checks what arrives
  (void)c.Write(base::AsBytes("xy"));  // reaches the bound: what is gathered goes out now
  (void)c.Write(base::AsBytes("z"));   // the reader checks what arrives
  EXPECT_EQ(under->out.writes.back(), BatchWriteConn::kBatchFlushBytes + 1);
  EXPECT_FALSE(c.FlushBatch());
  EXPECT_EQ(under->out.writes.back(), 1u);

  // From here the connection claims half of each write without an error: 2 of the 4 bytes of
  // "lost". WriteGathered has to turn that into the short write error.
  under->out.hook = [](std::span<const uint8_t> in, std::vector<uint8_t>&) {
    return base::IoResult{in.size() / 2, {}};
  };
  c.BeginBatch();
  (void)c.Write(base::AsBytes("lost"));  // the reader checks what arrives
  EXPECT_EQ(c.FlushBatch(), base::kErrShortWrite) << "a short write fails the batch";
  c.BeginBatch();
  // The hook is still installed, but an empty batch never reaches it, so an error here could only
  // be left over from the batch before.
  EXPECT_FALSE(c.FlushBatch()) << "the next batch starts clean";
  (void)c.Close();  // nothing to do if closing fails
  EXPECT_EQ(under->closes, 1);
}

TEST(CloseNotifyConn, ClosesAndNotifiesOnce) {
  auto [a, b] = base::NewPipe();
  std::atomic<int> calls{0};
  // Starts as a real error, so that finding it empty later proves the callback ran and was given
  // no error.
  base::Error seen = base::NewError("unset");
  auto c = WrapCloseNotifyConn(a, [&](base::Error err) {
    ++calls;
    seen = err;
  });
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(seen) << "Close reports no error";
  EXPECT_FALSE(c->CloseWithError(base::NewError("later")));
  EXPECT_EQ(calls, 1) << "a later close calls nothing";
  uint8_t buf[1];
  EXPECT_EQ(b->Read(buf).err, base::kEOF);

  auto [x, y] = base::NewPipe();
  base::Error cause = base::NewError("visitor gone");
  calls = 0;
  auto d = WrapCloseNotifyConn(x, [&](base::Error err) {
    ++calls;
    seen = err;
  });
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) {
    // Eight closers race, but one alone runs the callback, so the plain variable seen has a single
    // writer and is read after the joins.
    closers.emplace_back([&] { (void)d->CloseWithError(cause); });  // the test checks what follows
  }
  for (auto& t : closers) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, cause);
  // A null function makes an empty std::function, which the close must skip instead of calling.
  EXPECT_FALSE(WrapCloseNotifyConn(y, nullptr)->Close());
}

TEST(InternalListener, QueueOf128) {
  auto l = NewInternalListener();
  EXPECT_EQ(l->Addr().Network(), "internal");
  EXPECT_EQ(l->Addr().String(), "internal");
  std::vector<std::shared_ptr<RecordingConn>> conns;
  // One more than the queue holds. PutConn reports no error for the surplus connection either; its
  // close count is what tells it apart.
  for (size_t i = 0; i < kInternalListenerQueue + 1; ++i) {
    conns.push_back(std::make_shared<RecordingConn>());
    EXPECT_FALSE(l->PutConn(conns.back()));
  }
  EXPECT_EQ(conns.back()->closes, 1) << "the 129th is closed and dropped";
  EXPECT_EQ(conns.front()->closes, 0);
  EXPECT_FALSE(l->Close());
  EXPECT_FALSE(l->Close());
  auto late = std::make_shared<RecordingConn>();
  EXPECT_EQ(l->PutConn(late).Text(), "put conn error: listener is closed");
  EXPECT_EQ(late->closes, 0) << "its caller still owns it";
  // Close stops new connections but does not discard queued ones: Accept hands out all 128 before
  // it reports the closed listener.
  for (size_t i = 0; i < kInternalListenerQueue; ++i) {
    base::ConnResult r = l->Accept();
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.conn, conns[i]) << "queued before Close, still handed out in order";
  }
  EXPECT_EQ(l->Accept().err.Text(), "listener closed");
}

TEST(InternalListener, PutConcurrentWithCloseAndAccept) {
  auto l = NewInternalListener();
  std::atomic<int> put{0}, refused{0}, accepted{0};
  std::thread acceptor([&] {
    while (!l->Accept().err) ++accepted;
  });
  std::vector<std::thread> putters;
  for (int t = 0; t < 4; ++t) {
    putters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto c = std::make_shared<RecordingConn>();
        // A put ends in one of three ways: refused because the listener is closed, closed and
        // dropped because the queue is full, or queued. Only the last counts as put.
        if (l->PutConn(c)) {
          ++refused;
        } else if (c->closes == 0) {
          ++put;
        }
      }
    });
  }
  std::this_thread::yield();
  (void)l->Close();  // nothing to do if closing fails
  for (auto& t : putters) t.join();
  acceptor.join();
  // A connection queued after the acceptor had seen the closed listener would make put larger than
  // accepted.
  EXPECT_EQ(accepted.load(), put.load()) << "every queued connection is handed out";
}

}  // namespace
}  // namespace qev::util::net
