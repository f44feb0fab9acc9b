#include "pkg/transport/transporter.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/select.h"
#include "base/task.h"
#include "base/timer.h"
#include "pkg/msg/testutil.h"
#include "pkg/msg/types.h"

namespace qev::transport {
namespace {

using msg::Next;
using std::chrono::milliseconds;

// A sender that runs a hook of the test for every request.
class HookSender : public MessageSender {
 public:
  base::Error Send(msg::MessagePtr m) override { return hook ? hook(m) : base::Error(); }
  std::function<base::Error(const msg::MessagePtr&)> hook;
};

std::shared_ptr<msg::NatHoleResp> Reply(std::string tid, std::string sid = "") {
  auto r = std::make_shared<msg::NatHoleResp>();
  r->TransactionID = std::move(tid);
  r->Sid = std::move(sid);
  return r;
}

struct [[nodiscard]] DoResult {
  base::Error err;
  msg::MessagePtr reply;
};

// Runs Do on a task of its own.
base::Chan<DoResult> AsyncDo(std::shared_ptr<MessageTransporter> t, base::Context ctx,
                             std::string lane) {
  base::Chan<DoResult> out(1);
  base::Go([=]() mutable {
    DoResult r;
    r.err = t->Do(ctx, std::make_shared<msg::NatHoleVisitor>(), lane, msg::natHoleReplyType(),
                  &r.reply);
    out.Send(std::move(r));
  });
  return out;
}

// Makes a sender whose Send reports each request on `sent` (so the test knows the request is
// registered) and then succeeds.
std::shared_ptr<HookSender> ReportingSender(base::Chan<int>& sent) {
  auto s = std::make_shared<HookSender>();
  s->hook = [sent](const msg::MessagePtr&) mutable {
    sent.Send(1);
    return base::Error();
  };
  return s;
}

TEST(Transporter, RepliesGoToTheirLaneOnly) {
  base::Chan<int> sent(10);
  auto t = NewMessageTransporter(ReportingSender(sent));
  auto a = AsyncDo(t, base::Background(), "T1");
  auto b = AsyncDo(t, base::Background(), "T2");
  ASSERT_TRUE(Next(sent));
  ASSERT_TRUE(Next(sent));
  EXPECT_FALSE(t->Dispatch(Reply("T3"), "T3"));
  EXPECT_FALSE(t->DispatchWithType(Reply("T1"), "Pong", "T1"));  // another reply type
  EXPECT_TRUE(t->Dispatch(Reply("T2"), "T2"));
  auto got_b = Next(b);
  ASSERT_TRUE(got_b && !got_b->err);
  EXPECT_EQ(msg::As<msg::NatHoleResp>(got_b->reply.get())->TransactionID, "T2");
  EXPECT_FALSE(a.TryRecv().has_value());
  EXPECT_TRUE(t->Dispatch(Reply("T1"), "T1"));
  auto got_a = Next(a);
  ASSERT_TRUE(got_a && !got_a->err);
  EXPECT_EQ(msg::As<msg::NatHoleResp>(got_a->reply.get())->TransactionID, "T1");
}

TEST(Transporter, SecondReplyOfALaneIsNotTaken) {
  base::Chan<int> sent(10);
  auto t = NewMessageTransporter(ReportingSender(sent));
  auto a = AsyncDo(t, base::Background(), "T");
  ASSERT_TRUE(Next(sent));
  EXPECT_TRUE(t->Dispatch(Reply("T", "first"), "T"));
  auto got = Next(a);
  ASSERT_TRUE(got && !got->err);
  EXPECT_EQ(msg::As<msg::NatHoleResp>(got->reply.get())->Sid, "first");
  EXPECT_FALSE(t->Dispatch(Reply("T", "second"), "T"));  // Do has cleaned up
}

TEST(Transporter, ContextEndWithoutReply) {
  base::Chan<int> sent(10);
  auto t = NewMessageTransporter(ReportingSender(sent));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), milliseconds(50));
  msg::MessagePtr reply;
  EXPECT_EQ(t->Do(ctx, std::make_shared<msg::NatHoleClient>(), "T", "NatHoleResp", &reply),
            base::kErrDeadlineExceeded);
  EXPECT_EQ(reply, nullptr);
  EXPECT_FALSE(t->Dispatch(Reply("T"), "T"));
  cancel();

  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  auto r = AsyncDo(t, ctx2, "U");
  ASSERT_TRUE(Next(sent));
  cancel2();
  auto got = Next(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->err.Text(), "context canceled");
}

TEST(Transporter, SendErrorIsReturnedAndCleanedUp) {
  auto sender = std::make_shared<HookSender>();
  sender->hook = [](const msg::MessagePtr&) { return base::kEOF; };
  auto t = NewMessageTransporter(sender);
  msg::MessagePtr reply;
  EXPECT_EQ(t->Do(base::Background(), Reply("x"), "T", "NatHoleResp", &reply), base::kEOF);
  EXPECT_FALSE(t->Dispatch(Reply("T"), "T"));
  EXPECT_EQ(t->Send(Reply("x")), base::kEOF);
}

// A dispatch that waits on a full slot while its request gives up returns false, no hang.
TEST(Transporter, DispatchBlockedOnFullSlotWhenRequestGivesUp) {
  auto sender = std::make_shared<HookSender>();
  auto t = NewMessageTransporter(sender);
  base::Chan<bool> second(1);
  sender->hook = [&](const msg::MessagePtr&) -> base::Error {
    // The request is registered but not yet waiting: fill its slot, start a second dispatch
    // that must wait, then fail the send.
    EXPECT_TRUE(t->Dispatch(Reply("T", "1"), "T"));
    base::Go([t, second]() mutable { second.Send(t->Dispatch(Reply("T", "2"), "T")); });
    EXPECT_FALSE(second.TryRecv().has_value());
    return base::kErrClosed;
  };
  msg::MessagePtr reply;
  EXPECT_EQ(t->Do(base::Background(), Reply("x"), "T", "NatHoleResp", &reply), base::kErrClosed);
  EXPECT_EQ(Next(second), false);
}

// An earlier request that gives up on a lane key does not unregister a later request that
// took the same key.
TEST(Transporter, GivingUpRemovesOnlyTheOwnQueue) {
  auto sender = std::make_shared<HookSender>();
  auto t = NewMessageTransporter(sender);
  base::Chan<int> later_sent(1);
  base::Chan<base::Chan<DoResult>> later(1);
  bool first = true;
  sender->hook = [&](const msg::MessagePtr&) -> base::Error {
    if (!first) {
      later_sent.Send(1);
      return {};
    }
    first = false;
    later.Send(AsyncDo(t, base::Background(), "T"));  // registers over this request's queue
    EXPECT_TRUE(Next(later_sent));
    return base::kErrClosed;  // this request gives up and cleans up
  };
  msg::MessagePtr reply;
  EXPECT_EQ(t->Do(base::Background(), Reply("x"), "T", "NatHoleResp", &reply), base::kErrClosed);
  EXPECT_TRUE(t->Dispatch(Reply("T", "for the later one"), "T"));
  auto r = Next(later);
  ASSERT_TRUE(r);
  auto got = Next(*r);
  ASSERT_TRUE(got && !got->err);
  EXPECT_EQ(msg::As<msg::NatHoleResp>(got->reply.get())->Sid, "for the later one");
}

}  // namespace
}  // namespace qev::transport
