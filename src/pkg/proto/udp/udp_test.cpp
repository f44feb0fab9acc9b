#include "pkg/proto/udp/udp.h"
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/crypto/testutil.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/task_faults.h"
#include "base/testutil/watchdog.h"
#include "base/timer.h"

namespace qev::proto::udp {
namespace {

using namespace std::chrono_literals;
using base::crypto::testutil::FromHex;

base::UDPAddr Ep(std::string_view hostport) {
  return *base::ParseIPPort(hostport);
}

base::UDPConnPtr Listen() {
  base::UDPConnResult r = base::ListenUDP("127.0.0.1:0");
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.conn;
}

base::UDPAddr AddrOf(const base::UDPConnPtr& s) {
  return *s->LocalAddr().Endpoint();
}

struct Datagram {
  std::string data;
  base::UDPAddr from;
};

// Reads one datagram within a watchdog of 30 s.
Datagram Receive(const base::UDPConnPtr& s) {
  (void)s->SetReadDeadline(base::Now() + 30s);  // fails only when closed or without deadlines
  uint8_t buf[2048];
  base::UDPConn::ReadFromResult r = s->ReadFrom(buf);
  EXPECT_FALSE(r.err) << r.err.Text();
  return {std::string(base::AsString(std::span(buf, r.n))), r.addr};
}

PacketPtr Next(PacketQueue& q) {
  base::Timer watchdog = base::NewTimer(30s);
  std::optional<PacketPtr> p;
  if (base::Select(base::RecvCase(q, &p), base::RecvCase(watchdog.C())) != 0 || !p) {
    ADD_FAILURE() << "no packet";
    return NewUDPPacket({}, std::nullopt, std::nullopt);
  }
  return *p;
}

PacketPtr From(std::string_view user, std::string_view content) {
  return NewUDPPacket(base::AsBytes(content), std::nullopt, Ep(user));
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = base::LiveTaskCount();
    service_ = Listen();
  }
  // Every task of the test ends before the next test counts tasks: the dispatch task with the
  // inbound queue, the reply tasks once idle.
  void TearDown() override {
    in_.Close();
    out_.Close();
    (void)service_->Close();  // nothing to do if closing fails
    EXPECT_TRUE(base::WaitLiveTaskCount(baseline_));
  }
  // Sources stay until the test ends them, unless it sets a short idle time-out of its own.
  void Start(std::string version, ForwarderOptions options = {.idleTimeout = 1h}) {
    // the test checks what follows
    (void)Forwarder(AddrOf(service_), in_, out_, 1500, std::move(version), options);
  }
  // Ends the reply tasks of the sources whose sockets the service saw at `peers`: with the
  // outbound queue closed, the next datagram a reply task reads ends it.
  void EndSources(std::initializer_list<base::UDPAddr> peers) {
    out_.Close();
    // the reader checks what arrives
    for (const base::UDPAddr& peer : peers) (void)service_->WriteTo(base::AsBytes("bye"), peer);
  }
  // Waits until only the dispatch task and `sources` reply tasks are left.
  void WaitSources(size_t sources) {
    ASSERT_TRUE(base::WaitLiveTaskCount(baseline_ + 1 + sources));
  }

  size_t baseline_ = 0;
  base::UDPConnPtr service_;
  PacketQueue in_{1024};
  PacketQueue out_{1024};
};

TEST_F(ForwarderTest, OneSocketPerSourceAndRepliesToThatSourceOnly) {
  Start("");
  in_.Send(From("192.0.2.1:1000", "a1"));
  Datagram a1 = Receive(service_);
  in_.Send(From("192.0.2.2:2000", "b1"));
  Datagram b1 = Receive(service_);
  in_.Send(From("192.0.2.1:1000", "a2"));
  Datagram a2 = Receive(service_);
  EXPECT_EQ(a1.data, "a1");
  EXPECT_EQ(b1.data, "b1");
  EXPECT_EQ(a2.data, "a2");
  EXPECT_NE(a1.from.port, b1.from.port) << "the service sees one peer per user";
  EXPECT_EQ(a1.from.port, a2.from.port);
  (void)service_->WriteTo(base::AsBytes("to b"), b1.from);  // the reader checks what arrives
  (void)service_->WriteTo(base::AsBytes("to a"), a1.from);  // the reader checks what arrives
  std::map<std::string, std::string> replies;  // user -> content; the sockets' order may vary
  for (int i = 0; i < 2; ++i) {
    PacketPtr p = Next(out_);
    EXPECT_FALSE(p->LocalAddr);
    replies[p->RemoteAddr->String()] = base::AsString(p->Content);
  }
  EXPECT_EQ(replies["192.0.2.1:1000"], "to a");
  EXPECT_EQ(replies["192.0.2.2:2000"], "to b");
  EndSources({a1.from, b1.from});
}

// A new source whose reply task cannot start is refused: its datagram is dropped, nothing of it
// stays, and its next datagram opens the source as usual.
TEST_F(ForwarderTest, SourceWithoutATaskIsDroppedAndTriedAgain) {
  Start("");
  base::testutil::FailTaskStarts(1);  // taken by the first new source
  in_.Send(From("192.0.2.1:1000", "lost"));
  in_.Send(From("192.0.2.1:1000", "a2"));
  Datagram a2 = Receive(service_);
  EXPECT_EQ(a2.data, "a2");
  WaitSources(1);
  (void)service_->WriteTo(base::AsBytes("to a"), a2.from);  // the reader checks what arrives
  EXPECT_EQ(base::AsString(Next(out_)->Content), "to a");
  EndSources({a2.from});
}

TEST_F(ForwarderTest, ProxyHeaderOnTheFirstDatagramOfASource) {
  Start("v2");
  in_.Send(From("192.0.2.1:1000", "first"));
  in_.Send(From("192.0.2.1:1000", "second"));
  Datagram first = Receive(service_), second = Receive(service_);
  std::vector<uint8_t> header =
      FromHex("0D0A0D0A000D0A515549540A 21 12 000C C0000201 7F000001 03E8");
  uint16_t port = static_cast<uint16_t>(AddrOf(service_).port);
  header.push_back(static_cast<uint8_t>(port >> 8));
  header.push_back(static_cast<uint8_t>(port));
  EXPECT_EQ(first.data, std::string(base::AsString(header)) + "first");
  EXPECT_EQ(second.data, "second");
  EndSources({first.from});
}

TEST_F(ForwarderTest, VersionOneDescribesUdpAsUnknown) {
  Start("v1");
  in_.Send(From("192.0.2.1:1000", "x"));
  Datagram d = Receive(service_);
  EXPECT_EQ(d.data, "PROXY UNKNOWN\r\nx");
  EndSources({d.from});
}

TEST_F(ForwarderTest, IdleSourceLosesItsSocket) {
  Start("v1", {.idleTimeout = 100ms});
  in_.Send(From("192.0.2.1:1000", "x"));
  Datagram before = Receive(service_);
  WaitSources(0);
  in_.Send(From("192.0.2.1:1000", "y"));
  Datagram after = Receive(service_);
  EXPECT_NE(before.from.port, after.from.port) << "a new local port";
  EXPECT_EQ(after.data, "PROXY UNKNOWN\r\ny") << "and a header again";
}

TEST_F(ForwarderTest, FullOutboundQueueDropsAndReadingGoesOn) {
  out_ = PacketQueue(1);
  Start("", {.idleTimeout = 30s});
  in_.Send(From("192.0.2.1:1000", "x"));
  Datagram a = Receive(service_);
  // the reader checks what arrives
  for (const char* reply : {"r1", "r2", "r3"})
    (void)service_->WriteTo(base::AsBytes(reply), a.from);
  EXPECT_EQ(base::AsString(Next(out_)->Content), "r1");
  // r2 and r3 were dropped or one of them took r1's place; each reply taken makes room, so a
  // later reply comes through once the stragglers are gone: reading went on.
  std::string got;
  for (int i = 0; i < 4 && got != "r4"; ++i) {
    (void)service_->WriteTo(base::AsBytes("r4"), a.from);  // the reader checks what arrives
    got = base::AsString(Next(out_)->Content);
  }
  EXPECT_EQ(got, "r4");
  out_.Close();
  // the reader checks what arrives
  (void)service_->WriteTo(base::AsBytes("bye"), a.from);  // a closed queue ends the reply task
}

// The reply tasks end with the dispatch task, long before their sources would idle out.
TEST_F(ForwarderTest, ClosingTheInboundQueueEndsEveryTask) {
  Start("");
  in_.Send(From("192.0.2.1:1000", "x"));
  Receive(service_);
  in_.Close();
  ASSERT_TRUE(base::WaitLiveTaskCount(baseline_));
}

TEST(ForwarderServiceSocket, PacketDroppedWhenTheSocketCannotBeOpened) {
  size_t baseline = base::LiveTaskCount();
  PacketQueue in(4), out(4);
  base::UDPAddr unreachable = Ep("[fe80::1]:9");
  unreachable.zone = "no-such-interface";
  (void)Forwarder(unreachable, in, out, 1500, "");  // the test checks what follows
  in.Send(From("192.0.2.1:1000", "x"));
  in.Send(From("192.0.2.1:1000", "y"));
  in.Close();
  EXPECT_TRUE(base::WaitLiveTaskCount(baseline)) << "no reply task was started";
}

// The form without queues: the caller's task delivers, the sink takes each reply on its source's
// task (one packet reused for all of them), and Close ends the sources and drops what follows.
TEST(PacketForwarder, DeliversOnTheCallersTaskAndRepliesToTheSink) {
  size_t baseline = base::LiveTaskCount();
  base::UDPConnPtr service = Listen();
  PacketQueue replies(4);
  std::shared_ptr<PacketForwarder> fwd = PacketForwarder::New(
      AddrOf(service),
      [replies](std::span<const msg::UDPPacket> got) mutable {
        for (const msg::UDPPacket& p : got) replies.TrySend(std::make_shared<msg::UDPPacket>(p));
        return true;
      },
      1500, "");
  fwd->Dispatch(*From("192.0.2.1:1000", "a"));
  Datagram a = Receive(service);
  EXPECT_EQ(a.data, "a");
  (void)service->WriteTo(base::AsBytes("first reply"), a.from);  // the reader checks what arrives
  (void)service->WriteTo(base::AsBytes("r2"), a.from);           // the reader checks what arrives
  PacketPtr first = Next(replies), second = Next(replies);
  EXPECT_EQ(base::AsString(first->Content), "first reply");
  EXPECT_EQ(base::AsString(second->Content), "r2") << "a shorter reply replaces the content";
  EXPECT_EQ(second->RemoteAddr->String(), "192.0.2.1:1000");
  EXPECT_FALSE(second->LocalAddr);
  fwd->Close();
  ASSERT_TRUE(base::WaitLiveTaskCount(baseline)) << "Close ends the reply task";
  fwd->Dispatch(*From("192.0.2.2:1000", "late"));
  EXPECT_EQ(base::LiveTaskCount(), baseline) << "no source is opened after Close";
  (void)service->Close();  // nothing to do if closing fails
}

// Replies that wait at a source's socket together reach the sink together, at most
// kReplyBatch at a time, all of them and in order, while one that comes alone goes alone.
TEST(PacketForwarder, RepliesOfABurstReachTheSinkTogetherInOrder) {
  size_t baseline = base::LiveTaskCount();
  base::UDPConnPtr service = Listen();
  base::Mutex mu;
  std::vector<std::vector<std::string>> calls;
  base::DoneSignal held, release;
  std::shared_ptr<PacketForwarder> fwd = PacketForwarder::New(
      AddrOf(service),
      [&](std::span<const msg::UDPPacket> got) {
        std::vector<std::string> texts;
        for (const msg::UDPPacket& p : got) {
          texts.emplace_back(base::AsString(p.Content));
          EXPECT_EQ(p.RemoteAddr->String(), "192.0.2.1:1000");
        }
        bool first = false;
        {
          base::MutexLock lock(mu);
          calls.push_back(texts);
          first = calls.size() == 1;
        }
        if (first) {  // the reply task waits here while the burst piles up behind it
          held.Close();
          EXPECT_TRUE(release.WaitFor(30s));
        }
        return true;
      },
      1500, "");
  fwd->Dispatch(*From("192.0.2.1:1000", "a"));
  Datagram a = Receive(service);
  (void)service->WriteTo(base::AsBytes("alone"), a.from);  // the reader checks what arrives
  ASSERT_TRUE(held.WaitFor(30s));
  constexpr size_t kBurst = PacketForwarder::kReplyBatch + 4;
  std::vector<std::string> burst;
  for (size_t i = 0; i < kBurst; ++i) {
    burst.push_back("r" + std::to_string(i));
    (void)service->WriteTo(base::AsBytes(burst.back()), a.from);  // the reader checks what arrives
  }
  release.Close();
  auto count = [&] {
    base::MutexLock lock(mu);
    size_t n = 0;
    for (const auto& c : calls) n += c.size();
    return n;
  };
  for (int i = 0; i < 30000 && count() < 1 + kBurst; ++i) std::this_thread::sleep_for(1ms);
  fwd->Close();
  ASSERT_TRUE(base::WaitLiveTaskCount(baseline));
  (void)service->Close();  // nothing to do if closing fails
  base::MutexLock lock(mu);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], std::vector<std::string>({"alone"}));
  EXPECT_EQ(calls[1],
            std::vector<std::string>(burst.begin(), burst.begin() + PacketForwarder::kReplyBatch));
  EXPECT_EQ(calls[2],
            std::vector<std::string>(burst.begin() + PacketForwarder::kReplyBatch, burst.end()));
}

// A sink that says no ends its source's task, as a closed outbound queue does.
TEST(PacketForwarder, SinkRefusalEndsTheReplyTask) {
  size_t baseline = base::LiveTaskCount();
  base::UDPConnPtr service = Listen();
  std::shared_ptr<PacketForwarder> fwd = PacketForwarder::New(
      AddrOf(service), [](std::span<const msg::UDPPacket>) { return false; }, 1500, "");
  fwd->Dispatch(*From("192.0.2.1:1000", "a"));
  Datagram a = Receive(service);
  (void)service->WriteTo(base::AsBytes("r"), a.from);  // the reader checks what arrives
  EXPECT_TRUE(base::WaitLiveTaskCount(baseline));
  fwd->Close();
  (void)service->Close();  // nothing to do if closing fails
}

class ForwardUserConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = Listen();
    // the test checks what follows
    relay_ = base::Go([this] { (void)ForwardUserConn(socket_, in_, out_, 1500, options_); });
  }
  void TearDown() override {
    (void)socket_->Close();  // nothing to do if closing fails
    relay_.Join();
    in_.Close();
  }
  // A local user that sends `text` to the relay; returns the packet the relay queued.
  PacketPtr Send(const base::UDPConnPtr& user, std::string_view text) {
    (void)user->WriteTo(base::AsBytes(text), AddrOf(socket_));  // the reader checks what arrives
    return Next(out_);
  }
  void Reply(base::UDPAddr to, std::string_view text) {
    in_.Send(NewUDPPacket(base::AsBytes(text), std::nullopt, to));
  }

  base::FakeClock clock_;
  ForwardUserConnOptions options_{.senderIdle = 30s, .maxSenders = 2, .clock = &clock_};
  base::UDPConnPtr socket_;
  PacketQueue in_{16}, out_{16};
  base::Task relay_;
};

TEST_F(ForwardUserConnTest, QueuesUsersDatagramsAndAnswersThem) {
  base::UDPConnPtr u = Listen();
  PacketPtr p = Send(u, "hello");
  EXPECT_EQ(base::AsString(p->Content), "hello");
  EXPECT_EQ(*p->RemoteAddr, msg::UDPAddr(AddrOf(u)));
  EXPECT_FALSE(p->LocalAddr);
  Reply(AddrOf(u), "answer");
  EXPECT_EQ(Receive(u).data, "answer");
  base::UDPAddr mapped = AddrOf(u);
  mapped.ip = mapped.ip.To16();
  Reply(mapped, "mapped");
  EXPECT_EQ(Receive(u).data, "mapped") << "IPv4-mapped and IPv4 are the same sender";
}

TEST_F(ForwardUserConnTest, RepliesGoOnlyToSeenSendersWhileTheyAreActive) {
  base::UDPConnPtr seen = Listen(), stranger = Listen(), other = Listen();
  Send(seen, "s");
  Send(other, "o");
  // Replies are written in queue order: once `seen` has its answer, the stranger's reply before
  // it has been dealt with.
  Reply(AddrOf(stranger), "not for you");
  Reply(AddrOf(seen), "sync");
  EXPECT_EQ(Receive(seen).data, "sync");
  Send(stranger, "now seen");
  Reply(AddrOf(stranger), "welcome");
  EXPECT_EQ(Receive(stranger).data, "welcome") << "the earlier reply was dropped";

  clock_.Advance(31s);  // every sender idle too long
  Send(other, "o2");
  Reply(AddrOf(seen), "expired");
  Reply(AddrOf(other), "sync");
  EXPECT_EQ(Receive(other).data, "sync");
  Send(seen, "back");
  Reply(AddrOf(seen), "fresh");
  EXPECT_EQ(Receive(seen).data, "fresh");
}

TEST_F(ForwardUserConnTest, SenderSetIsBounded) {
  base::UDPConnPtr a = Listen(), b = Listen(), c = Listen();
  Send(a, "1");
  clock_.Advance(1s);
  Send(b, "2");
  clock_.Advance(1s);
  Send(c, "3");  // a, idle the longest, is dropped from the set of two
  Reply(AddrOf(a), "dropped");
  Reply(AddrOf(b), "b");
  EXPECT_EQ(Receive(b).data, "b");
  Send(a, "4");
  Reply(AddrOf(a), "a");
  EXPECT_EQ(Receive(a).data, "a");
}

TEST(ForwardUserConn, EndsWhenTheOutboundQueueIsClosed) {
  base::UDPConnPtr s = Listen(), u = Listen();
  PacketQueue in(4), out(4);
  out.Close();
  // the test checks what follows
  base::Task relay = base::Go([&] { (void)ForwardUserConn(s, in, out, 1500); });
  (void)u->WriteTo(base::AsBytes("x"), AddrOf(s));  // the reader checks what arrives
  relay.Join();                                     // returns at the next datagram
  in.Close();
  (void)s->Close();  // nothing to do if closing fails
}

// The bound reached and left: beyond maxSources a new source is refused (its datagram dropped, the
// refusal reported) while the sources that pass keep their sockets; once one has gone, the new
// one is served. No source idles out here: a source goes when its sink refuses a reply.
TEST(PacketForwarder, NewSourceBeyondTheBoundIsRefusedUntilOneHasGone) {
  size_t baseline = base::LiveTaskCount();
  base::UDPConnPtr service = Listen();
  struct Lines {
    base::Mutex mu;
    std::vector<std::string> texts GUARDED_BY(mu);
  };
  auto lines = std::make_shared<Lines>();
  base::RefusalLog previous = base::SetRefusalLog([lines](const std::string& line) {
    base::MutexLock lock(lines->mu);
    lines->texts.push_back(line);
  });
  std::shared_ptr<PacketForwarder> fwd = PacketForwarder::New(
      AddrOf(service),
      [](std::span<const msg::UDPPacket> got) {
        return got[0].RemoteAddr->String() != "192.0.2.2:1000";  // b's reply ends b
      },
      1500, "", {.idleTimeout = 1h, .maxSources = 2});
  fwd->Dispatch(*From("192.0.2.1:1000", "a"));
  Datagram a = Receive(service);
  fwd->Dispatch(*From("192.0.2.2:1000", "b"));
  Datagram b = Receive(service);
  fwd->Dispatch(*From("192.0.2.3:1000", "c"));  // refused
  fwd->Dispatch(*From("192.0.2.1:1000", "a2"));
  Datagram a2 = Receive(service);
  EXPECT_EQ(a2.data, "a2") << "c's datagram was not delivered";
  EXPECT_EQ(a2.from.port, a.from.port) << "a kept its socket";
  EXPECT_TRUE(base::testutil::WaitUntil(
      [&] {
        base::MutexLock lock(lines->mu);
        for (const std::string& t : lines->texts) {
          if (t.find("refused a UDP peer: 2 UDP peers live already") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      "the refusal line"));
  (void)service->WriteTo(base::AsBytes("to b"), b.from);  // the reader checks what arrives
  ASSERT_TRUE(base::WaitLiveTaskCount(baseline + 1)) << "b has gone";
  fwd->Dispatch(*From("192.0.2.3:1000", "c again"));
  Datagram c = Receive(service);
  EXPECT_EQ(c.data, "c again");
  EXPECT_NE(c.from.port, a.from.port);
  fwd->Close();
  ASSERT_TRUE(base::WaitLiveTaskCount(baseline));
  (void)service->Close();  // nothing to do if closing fails
  base::SetRefusalLog(previous);
}

}  // namespace
}  // namespace qev::proto::udp
