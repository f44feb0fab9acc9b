#include "pkg/msg/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "base/conn.h"
#include "base/select.h"
#include "base/task.h"
#include "base/testutil/task_faults.h"
#include "base/time.h"
#include "base/timer.h"
#include "pkg/msg/testutil.h"

namespace qev::msg {
namespace {

struct [[nodiscard]] ReadResult {
  MessagePtr m;
  base::Error err;
};

// A message stream driven by the test: reads come from `reads`, writes are reported on
// `written` and may be held at a gate. A read deadline of now or Close wakes a blocked read,
// Close also a blocked write.
class FakeStream : public ReadWriter, public base::Conn {
 public:
  base::Error ReadMsg(MessagePtr* out) override {
    std::optional<ReadResult> r;
    switch (base::Select(base::RecvCase(reads, &r), base::DoneCase(deadline_now),
                         base::DoneCase(closed))) {
      case 0:
        if (r->err) return r->err;
        *out = r->m;
        return {};
      case 1:
        return base::kErrTimeout;
      default:
        return base::kErrClosed;
    }
  }
  base::Error ReadMsgInto(Message&) override { return base::NewError("not used"); }
  base::Error WriteMsg(const Message& m) override {
    written.TrySend(std::string(m.Type().name));
    if (base::Select(base::DoneCase(write_gate), base::DoneCase(closed)) == 1) {
      return base::kErrClosed;
    }
    return write_error;
  }

  base::IoResult Read(std::span<uint8_t>) override { return {0, base::kEOF}; }
  base::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), {}}; }
  base::Error SetReadDeadline(base::Time t) override {
    if (t <= base::Now()) deadline_now.Close();
    return {};
  }
  base::Error Close() override {
    ++closes;
    closed.Close();
    return {};
  }

  base::Chan<ReadResult> reads{64};
  base::Chan<std::string> written{1000};
  base::DoneSignal write_gate;  // writes wait until it is closed (OpenGate)
  base::Error write_error;
  base::DoneSignal deadline_now, closed;
  std::atomic<int> closes{0};

  void OpenGate() { write_gate.Close(); }
  void Deliver(MessagePtr m) { reads.Send({std::move(m), {}}); }
};

// Runs `fn` on a task and reports its result on the returned channel.
base::Chan<base::Error> Async(std::function<base::Error()> fn) {
  base::Chan<base::Error> out(1);
  base::Go([fn = std::move(fn), out]() mutable { out.Send(fn()); });
  return out;
}

TEST(Dispatcher, HandlersByTypeAndUnhandledMessagesDropped) {
  auto stream = std::make_shared<FakeStream>();
  Dispatcher d(stream);
  base::Chan<std::string> seen(10);
  d.RegisterHandler(ReqWorkConn(), [seen](const MessagePtr&) mutable { seen.Send("first"); });
  d.RegisterHandler(ReqWorkConn(), [seen](const MessagePtr& m) mutable {
    seen.Send(std::string(m->Type().name));
  });
  d.RegisterHandler(NewProxyResp(), [seen](const MessagePtr& m) mutable {
    seen.Send("resp " + As<NewProxyResp>(m.get())->ProxyName);
  });
  d.Run();
  auto resp = std::make_shared<NewProxyResp>();
  resp->ProxyName = "web";
  stream->Deliver(std::make_shared<Pong>());  // no handler: dropped, reading goes on
  stream->Deliver(std::make_shared<ReqWorkConn>());
  stream->Deliver(resp);
  EXPECT_EQ(Next(seen), "ReqWorkConn");  // the later registration replaced the first
  EXPECT_EQ(Next(seen), "resp web");
  stream->reads.Send({nullptr, base::kEOF});
  ASSERT_TRUE(d.Done().WaitFor(kWatchdog));
  EXPECT_EQ(stream->closes, 1);
}

// With the send task held in a write, the queue takes 100 more messages and the next Send
// waits; the stop that a read error causes releases it with EOF, and later Sends get EOF too.
TEST(Dispatcher, FullQueueWaitsUntilStop) {
  auto stream = std::make_shared<FakeStream>();
  Dispatcher d(stream);
  d.Run();
  ASSERT_FALSE(d.Send(std::make_shared<Ping>()));
  EXPECT_EQ(Next(stream->written), "Ping");  // the send task is now held in this write
  for (size_t i = 0; i < kDispatcherSendQueue; ++i) {
    ASSERT_FALSE(d.Send(std::make_shared<Ping>())) << i;
  }
  auto blocked = Async([&] { return d.Send(std::make_shared<Pong>()); });
  EXPECT_FALSE(blocked.TryRecv().has_value());
  stream->reads.Send({nullptr, base::kErrConnReset});
  EXPECT_EQ(Next(blocked), base::kEOF);
  ASSERT_TRUE(d.Done().WaitFor(kWatchdog));
  EXPECT_EQ(d.Send(std::make_shared<Ping>()), base::kEOF);
  EXPECT_EQ(stream->closes, 1);
}

// A failed write stops the dispatcher: the blocked read is woken (deadline now, close) and
// Done closes; the read error that follows changes nothing (stopping happens once).
TEST(Dispatcher, WriteErrorStopsOnce) {
  auto stream = std::make_shared<FakeStream>();
  stream->write_error = base::kErrBrokenPipe;
  stream->OpenGate();
  Dispatcher d(stream);
  d.Run();
  // Nothing or EOF: the write may fail and stop the dispatcher before Send looks again.
  base::Error first = d.Send(std::make_shared<Ping>());
  EXPECT_TRUE(!first || first == base::kEOF);
  ASSERT_TRUE(d.Done().WaitFor(kWatchdog));
  EXPECT_TRUE(stream->deadline_now.IsClosed());
  EXPECT_EQ(stream->closes, 1);
  EXPECT_EQ(d.Send(std::make_shared<Ping>()), base::kEOF);
}

TEST(Dispatcher, WritesInQueueOrder) {
  auto stream = std::make_shared<FakeStream>();
  stream->OpenGate();
  Dispatcher d(stream);
  d.Run();
  ASSERT_FALSE(d.Send(std::make_shared<Login>()));
  ASSERT_FALSE(d.Send(std::make_shared<NewProxy>()));
  ASSERT_FALSE(d.Send(std::make_shared<Ping>()));
  EXPECT_EQ(Next(stream->written), "Login");
  EXPECT_EQ(Next(stream->written), "NewProxy");
  EXPECT_EQ(Next(stream->written), "Ping");
  (void)stream->Close();  // nothing to do if closing fails
  ASSERT_TRUE(d.Done().WaitFor(kWatchdog));
}

// An asynchronous handler does not hold up the read task: a later message is handled while
// the first handler still waits.
TEST(Dispatcher, AsyncHandlerRunsBesideTheReadTask) {
  auto stream = std::make_shared<FakeStream>();
  Dispatcher d(stream);
  base::DoneSignal release;
  base::Chan<std::string> seen(10);
  d.RegisterHandler(ReqWorkConn(),
                    Dispatcher::AsyncHandler([seen, release](const MessagePtr&) mutable {
                      release.Wait();
                      seen.Send("work conn");
                    }));
  d.RegisterHandler(Pong(), [seen](const MessagePtr&) mutable { seen.Send("pong"); });
  d.Run();
  stream->Deliver(std::make_shared<ReqWorkConn>());
  stream->Deliver(std::make_shared<Pong>());
  EXPECT_EQ(Next(seen), "pong");
  release.Close();
  EXPECT_EQ(Next(seen), "work conn");
  (void)stream->Close();  // nothing to do if closing fails
  ASSERT_TRUE(d.Done().WaitFor(kWatchdog));
}

// A message whose task cannot start, or whose handler runs out of memory, is dropped; the read
// task goes on with the next one.
TEST(Dispatcher, AsyncHandlerDropsWhatItCannotServe) {
  auto stream = std::make_shared<FakeStream>();
  Dispatcher d(stream);
  base::Chan<std::string> seen(10);
  d.RegisterHandler(ReqWorkConn(), Dispatcher::AsyncHandler(
                                       [seen](const MessagePtr& m) mutable {
                                         if (msg::As<ReqWorkConn>(m.get())) {
                                           throw std::bad_alloc();
                                         }
                                       },
                                       "work connection"));
  d.RegisterHandler(
      Pong(), Dispatcher::AsyncHandler([seen](const MessagePtr&) mutable { seen.Send("pong"); }));
  d.Run();
  base::testutil::FailTaskStarts(1);
  stream->Deliver(std::make_shared<Pong>());         // finds no task
  stream->Deliver(std::make_shared<ReqWorkConn>());  // runs out of memory
  stream->Deliver(std::make_shared<Pong>());
  EXPECT_EQ(Next(seen), "pong");
  EXPECT_FALSE(seen.TryRecv()) << "a message without a task was served";
  EXPECT_FALSE(d.Done().IsClosed());
  base::testutil::FailTaskStarts(0);
  (void)stream->Close();  // nothing to do if closing fails
  ASSERT_TRUE(d.Done().WaitFor(kWatchdog));
}

}  // namespace
}  // namespace qev::msg
