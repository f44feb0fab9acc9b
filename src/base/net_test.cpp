#include "base/net.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <thread>

#include "base/bytes.h"
#include "base/io.h"
#include "base/net_dial.h"
#include "base/pipe.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/testutil/tempdir.h"
#include "base/testutil/watchdog.h"
#include "base/testutil/wine.h"

namespace qev::base {
namespace {

using namespace std::chrono_literals;

using testutil::kWatchdog;

ListenerPtr Listen(std::string_view addr = "127.0.0.1:0") {
  ListenResult l = ListenTCP(addr);
  EXPECT_FALSE(l.err) << l.err.Text();
  return l.listener;
}

// A loopback port where nothing listens (it was free a moment ago).
std::string ClosedPort() {
  ListenerPtr l = Listen();
  std::string addr = l->Addr().String();
  (void)l->Close();  // nothing to do if closing fails
  return addr;
}

// A listener whose accept queue is full, so further connects get no answer. A raw socket: the
// listeners of base accept by themselves.
struct Saturated {
#ifdef _WIN32
  using Socket = SOCKET;
  static void CloseSocket(Socket s) {
    ::closesocket(s);
  }
  static Socket NewSocket() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  }
#else
  using Socket = int;
  static void CloseSocket(Socket s) {
    ::close(s);
  }
  static Socket NewSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
#endif
  Socket fd;
  std::string addr;
  std::vector<ConnPtr> fillers;
  Saturated() {
    fd = NewSocket();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof sin;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), len), 0);
    EXPECT_EQ(::listen(fd, 0), 0);
    socklen_t slen = len;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &slen);
    addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    // Fill the queue; a connect that does not complete at once means it is full.
    for (int i = 0; i < 8; ++i) {
      ConnResult c = DialTCP(addr, {.timeout = 200ms});
      if (c.err) break;
      fillers.push_back(c.conn);
    }
  }
  ~Saturated() {
    CloseSocket(fd);
  }
};

TEST(Net, DialErrors) {
  std::string closed = ClosedPort();
  ConnResult refused = DialTCP(closed);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Text(), "dial tcp " + closed + ": connect: connection refused");
  EXPECT_TRUE(Is(refused.err, kErrConnRefused));
  EXPECT_FALSE(IsTimeout(refused.err));
  ASSERT_NE(As<OpError>(refused.err), nullptr);
  EXPECT_EQ(As<OpError>(refused.err)->op(), "dial");

  struct Case {
    std::string_view addr, text;
  };
  const Case cases[] = {
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "dial tcp: address 99999: invalid port"},
      {"127.0.0.1:http", "dial tcp: address http: unknown port"},
  };
  for (const Case& c : cases) EXPECT_EQ(DialTCP(c.addr).err.Text(), c.text);
}

// A dial tries a host's addresses in turn: one whose path is down (a missing IPv6 route, say)
// does not hide what a later one answered, on scripted connects to each address.
TEST(Net, APathThatIsDownDoesNotHideALaterAnswer) {
  const Error down = kErrNetUnreachable;
  const Error refused = kErrConnRefused;
  struct Case {
    const char* name;
    std::vector<Error> answers;  // one per address; none: it connects
    Error reported;              // none: the dial connects
  };
  const Case cases[] = {
      {"down, then refused", {down, refused}, refused},
      {"refused, then down", {refused, down}, refused},
      {"no route, then refused", {kErrNoRoute, refused}, refused},
      {"down, then connects", {down, {}}, {}},
      {"every path down: the first's", {kErrNoRoute, down}, kErrNoRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never connected to: the answers are scripted.
    std::vector<IPPort> endpoints;
    for (size_t i = 0; i < c.answers.size(); ++i) {
      endpoints.push_back({*ParseIP(i % 2 ? "127.0.0.1" : "::1"), static_cast<int>(1000 + i), {}});
    }
    size_t tried = 0;
    ConnResult r = net_internal::DialTCPEndpointsThrough(
        endpoints, {}, [&](const net_internal::ConnectRequest& req) -> ConnResult {
          EXPECT_EQ(req.remote_addr.String(), Addr("tcp", endpoints[tried]).String());
          const Error& answer = c.answers[tried++];
          if (answer) return {nullptr, answer};
          return {NewPipe().first, {}};
        });
    EXPECT_EQ(tried, c.answers.size());
    if (!c.reported) {
      EXPECT_FALSE(r.err) << r.err.Text();
      EXPECT_NE(r.conn, nullptr);
      continue;
    }
    EXPECT_TRUE(Is(r.err, c.reported)) << r.err.Text();
    for (const Error& other : c.answers) {
      if (other == c.reported) continue;
      EXPECT_FALSE(Is(r.err, other)) << r.err.Text();
    }
  }
}

TEST(Net, DialTimeoutAndContext) {
  Saturated s;
  ASSERT_FALSE(s.fillers.empty());

  ConnResult timed = DialTCP(s.addr, {.timeout = 50ms});
  EXPECT_EQ(timed.err.Text(), "dial tcp " + s.addr + ": i/o timeout");
  EXPECT_TRUE(IsTimeout(timed.err));
  EXPECT_TRUE(Is(timed.err, kErrTimeout));

  auto [deadline_ctx, cancel_deadline] = WithTimeout(Background(), 50ms);
  ConnResult expired = DialTCP(s.addr, {.ctx = deadline_ctx});
  EXPECT_TRUE(IsTimeout(expired.err)) << expired.err.Text();
  EXPECT_TRUE(Is(expired.err, kErrDeadlineExceeded));
  cancel_deadline();

  auto [ctx, cancel] = WithCancel(Background());
  DoneSignal dialed;
  ConnResult canceled;
  std::thread dialer([&, ctx = ctx] {
    canceled = DialTCP(s.addr, {.ctx = ctx});
    dialed.Close();
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  EXPECT_TRUE(dialed.WaitFor(kWatchdog)) << "cancelling the context ends the dial";
  dialer.join();
  EXPECT_EQ(canceled.err.Text(), "dial tcp " + s.addr + ": operation was canceled");
  EXPECT_TRUE(Is(canceled.err, kErrOperationCanceled));
  EXPECT_TRUE(Is(canceled.err, kErrCanceled));

  ConnResult late = DialTCP(s.addr, {.ctx = ctx});
  EXPECT_TRUE(Is(late.err, kErrCanceled)) << "an ended context dials nothing";
}

TEST(Net, ListenAndDialAddresses) {
  ListenerPtr l = Listen(":0");  // every address, IPv4 included
  ASSERT_TRUE(l);
  auto ep = l->Addr().Endpoint();
  ASSERT_TRUE(ep);
  EXPECT_NE(ep->port, 0);
  EXPECT_EQ(l->Addr().Network(), "tcp");

  std::string target = "127.0.0.1:" + std::to_string(ep->port);
  ConnResult c = DialTCP(target, {.local_addr = IPPort{IP::V4(127, 0, 0, 1), 0, {}}});
  ASSERT_FALSE(c.err) << c.err.Text();
  ConnResult s = l->Accept();
  ASSERT_FALSE(s.err) << s.err.Text();
  EXPECT_EQ(c.conn->RemoteAddr().String(), target);
  EXPECT_EQ(s.conn->RemoteAddr().String(), c.conn->LocalAddr().String())
      << "IPv4 peers of the dual-stack listener print in IPv4 form";
  EXPECT_EQ(s.conn->LocalAddr().Endpoint()->port, ep->port);

  ConnResult named = DialTCP("localhost:" + std::to_string(ep->port));
  EXPECT_FALSE(named.err) << named.err.Text();
  ConnResult v6 = DialTCP("127.0.0.1:" + std::to_string(ep->port),
                          {.local_addr = IPPort{*ParseIP("::1"), 0, {}}});
  EXPECT_EQ(v6.err.Text(), "dial tcp [::1]:0: address 127.0.0.1: no suitable address found");
}

TEST(Net, ResolveHostHook) {
  int calls = 0;
  SetResolveHostHook([&](const Context&, std::string_view host) -> ResolveResult {
    ++calls;
    if (host == "service.test") return {{IP::V4Loopback()}, {}};
    return {{}, kErrNoSuchHost};
  });
  ListenerPtr l = Listen();
  ConnResult c = DialTCP("service.test:" + std::to_string(l->Addr().Endpoint()->port));
  EXPECT_FALSE(c.err) << c.err.Text();
  ResolveResult missing = ResolveHost(Background(), "missing.test");
  EXPECT_EQ(missing.err.Text(), "lookup missing.test: no such host");
  EXPECT_TRUE(Is(missing.err, kErrNoSuchHost));
  EXPECT_EQ(DialTCP("missing.test:80").err.Text(), "dial tcp: lookup missing.test: no such host");
  EXPECT_EQ(ResolveHost(Background(), "192.0.2.7").ips, std::vector<IP>{IP::V4(192, 0, 2, 7)})
      << "literals never reach the hook";
  EXPECT_EQ(calls, 3);
  SetResolveHostHook(nullptr);

  ResolveAddrResult local = ResolveUDPAddr("localhost:53");
  ASSERT_FALSE(local.err) << local.err.Text();
  EXPECT_TRUE(local.addr.ip.IsLoopback());
  EXPECT_EQ(ResolveUDPAddr("[fe80::1%lo]:7").addr.String(), "[fe80::1%lo]:7");
  EXPECT_EQ(ResolveUDPAddr(":9").addr.String(), ":9");
}

TEST(Net, ResetAndBrokenPipe) {
  QEV_SKIP_UNDER_WINE("the reset of a socket closed with unread data (it ends the stream)");
  ListenerPtr l = Listen();
  ConnResult c = DialTCP(l->Addr().String());
  ConnResult s = l->Accept();
  ASSERT_FALSE(c.err || s.err);
  // Closing with unread data makes the system reset the connection.
  ASSERT_FALSE(WriteAll(*c.conn, AsBytes("unread")).err);
  std::this_thread::sleep_for(20ms);
  (void)s.conn->Close();  // nothing to do if closing fails
  uint8_t buf[16];
  IoResult r = c.conn->Read(buf);
  EXPECT_TRUE(Is(r.err, kErrConnReset)) << r.err.Text();
  EXPECT_NE(r.err.Text().find("read tcp " + c.conn->LocalAddr().String() + "->"), std::string::npos)
      << r.err.Text();
  IoResult w;
  for (int i = 0; i < 100 && !w.err; ++i) w = c.conn->Write(AsBytes("more"));
  EXPECT_TRUE(Is(w.err, kErrBrokenPipe) || Is(w.err, kErrConnReset)) << w.err.Text();
}

// A write that does not wait takes what the connection holds room for, in order with the writes
// around it; once the peer is gone, the failure it meets is the next Write's.
TEST(Net, TryWrite) {
  ListenerPtr l = Listen();
  ConnResult c = DialTCP(l->Addr().String());
  ConnResult s = l->Accept();
  ASSERT_FALSE(c.err || s.err);
  auto* direct = dynamic_cast<TryWriter*>(c.conn.get());
  ASSERT_NE(direct, nullptr) << "TCP connections write without waiting";
  (void)s.conn->SetDeadline(Now() + kWatchdog);  // fails only when closed or without deadlines

  // Numbered bytes, until the connection's buffers are full and a write takes less.
  auto byte_at = [](uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 11)); };
  std::vector<uint8_t> chunk(64 << 10);
  uint64_t sent = 0;
  bool full = false;
  for (int i = 0; i < 4096 && !full; ++i) {
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = byte_at(sent + k);
    const size_t n = direct->TryWrite(chunk);
    full = n < chunk.size();
    sent += n;
  }
  ASSERT_TRUE(full) << "the buffers never filled";
  EXPECT_EQ(direct->TryWrite(AsBytes("")), 0u);
  // A blocking write follows in order; the peer reads everything back.
  const uint8_t tail[] = {byte_at(sent), byte_at(sent + 1), byte_at(sent + 2)};
  Task write = Go([&] { EXPECT_FALSE(WriteAll(*c.conn, tail).err); });
  std::vector<uint8_t> got(sent + 3);
  ASSERT_FALSE(ReadFull(*s.conn, got).err);
  write.Join();
  for (uint64_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i], byte_at(i)) << "byte " << i;
  }

  // The peer gone, a failure comes; the next Write reports it and TryWrite takes nothing more.
  (void)s.conn->Close();  // nothing to do if closing fails
  const Time until = Now() + kWatchdog;
  while (direct->TryWrite(AsBytes("x")) > 0 && Now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(direct->TryWrite(AsBytes("x")), 0u);
  IoResult w = c.conn->Write(AsBytes("y"));
  EXPECT_TRUE(w.err);
  EXPECT_NE(w.err.Text().find("write tcp " + c.conn->LocalAddr().String() + "->"),
            std::string::npos)
      << w.err.Text();
  (void)c.conn->Close();  // nothing to do if closing fails
  EXPECT_EQ(direct->TryWrite(AsBytes("x")), 0u) << "closed";
}

TEST(Net, CloseWakesAccept) {
  ListenerPtr l = Listen();
  ConnResult accepted;
  DoneSignal done;
  std::thread t([&] {
    accepted = l->Accept();
    done.Close();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(l->Close());
  EXPECT_TRUE(done.WaitFor(kWatchdog));
  t.join();
  EXPECT_TRUE(Is(accepted.err, kErrClosed)) << accepted.err.Text();
  EXPECT_TRUE(Is(l->Accept().err, kErrClosed));
  EXPECT_TRUE(Is(l->Close(), kErrClosed)) << "a second close reports it";
  EXPECT_TRUE(Is(DialTCP(l->Addr().String()).err, kErrConnRefused)) << "the port is released";
}

// Connections that come while the listener serves others are all taken: clients dial again and
// again at once, and each one's first answer must come. (A listener that waited for a readiness
// event stopped taking connections after a few hundred of them under Wine.)
TEST(Net, BusyListenerTakesEveryConnection) {
  ListenerPtr l = Listen();
  std::string addr = l->Addr().String();
  std::thread server([&] {
    for (;;) {
      ConnResult c = l->Accept();
      if (c.err) return;
      Go(
          [conn = c.conn] {
            uint8_t buf[64];
            // the reader checks what arrives
            for (IoResult r; !(r = conn->Read(buf)).err;) (void)conn->Write({buf, r.n});
            (void)conn->Close();  // nothing to do if closing fails
          },
          {.small = true});
    }
  });
  constexpr int kClients = 4, kConnections = 300, kRounds = 3;
  std::vector<std::thread> clients;
  for (int k = 0; k < kClients; k++) {
    clients.emplace_back([&] {
      for (int i = 0; i < kConnections; i++) {
        ConnResult c = DialTCP(addr);
        ASSERT_FALSE(c.err) << c.err.Text();
        // fails only when closed or without deadlines
        (void)c.conn->SetDeadline(Now() + kWatchdog);
        for (int j = 0; j < kRounds; j++) {
          uint8_t got[4] = {};
          ASSERT_FALSE(WriteAll(*c.conn, AsBytes("ping")).err);
          IoResult r = ReadFull(*c.conn, got);
          ASSERT_FALSE(r.err) << "connection " << i << ", round " << j << ": " << r.err.Text();
        }
        (void)c.conn->Close();  // nothing to do if closing fails
      }
    });
  }
  for (std::thread& t : clients) t.join();
  (void)l->Close();  // nothing to do if closing fails
  server.join();
}

TEST(Net, UnixSockets) {
  QEV_SKIP_UNDER_WINE("Unix-domain sockets");
  std::string dir = testutil::MakeTempDir("qev-net-");
  std::string path = dir + "/sock";
  ConnResult missing = DialUnix(path);
  EXPECT_EQ(missing.err.Text(), "dial unix " + path + ": connect: no such file or directory");
  EXPECT_TRUE(Is(missing.err, kErrNotFound));
  EXPECT_TRUE(DialUnix(std::string(200, 'x')).err) << "a path too long for the system";

  ListenResult l = ListenUnix(path);
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.listener->Addr(), Addr("unix", path));
  EXPECT_TRUE(Is(ListenUnix(path).err, kErrAddrInUse));
  ConnResult c = DialUnix(path);
  ASSERT_FALSE(c.err) << c.err.Text();
  ConnResult s = l.listener->Accept();
  ASSERT_FALSE(s.err);
  EXPECT_EQ(c.conn->RemoteAddr().String(), path);
  (void)l.listener->Close();  // nothing to do if closing fails
  EXPECT_FALSE(std::filesystem::exists(path)) << "the listener removes its socket file";
  std::filesystem::remove_all(dir);
}

struct UDPPair {
  UDPConnPtr server;
  UDPConnPtr client;
};

UDPPair MakeUDPPair() {
  UDPConnResult server = ListenUDP("127.0.0.1:0");
  EXPECT_FALSE(server.err) << server.err.Text();
  UDPConnResult client = DialUDP(server.conn->LocalAddr().String());
  EXPECT_FALSE(client.err) << client.err.Text();
  // A watchdog: a datagram that never comes fails the test rather than hanging it.
  // fails only when closed or without deadlines
  (void)server.conn->SetReadDeadline(Now() + kWatchdog);
  // fails only when closed or without deadlines
  (void)client.conn->SetReadDeadline(Now() + kWatchdog);
  return {server.conn, client.conn};
}

TEST(Net, UDPDatagrams) {
  UDPPair p = MakeUDPPair();
  ASSERT_TRUE(p.server && p.client);
  EXPECT_EQ(p.client->RemoteAddr(), p.server->LocalAddr());
  EXPECT_TRUE(p.server->RemoteAddr().empty());

  ASSERT_FALSE(p.client->Write(AsBytes("ping")).err);
  ASSERT_FALSE(p.client->Write(AsBytes("")).err);
  ASSERT_FALSE(p.client->Write(AsBytes("0123456789")).err);
  uint8_t buf[8];
  UDPConn::ReadFromResult got = p.server->ReadFrom(buf);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(AsString(std::span(buf, got.n)), "ping");
  EXPECT_EQ(Addr("udp", got.addr), p.client->LocalAddr());
  got = p.server->ReadFrom(buf);
  EXPECT_FALSE(got.err) << "an empty datagram is no end of stream";
  EXPECT_EQ(got.n, 0u);
  got = p.server->ReadFrom(buf);
  EXPECT_EQ(AsString(std::span(buf, got.n)), "01234567") << "the part that fits";

  ASSERT_FALSE(p.server->WriteTo(AsBytes("pong"), got.addr).err);
  IoResult r = p.client->Read(buf);
  EXPECT_EQ(AsString(std::span(buf, r.n)), "pong");

  // IPv4 time-to-live and buffer sizes.
  EXPECT_FALSE(p.client->SetTTL(7));
  EXPECT_EQ(p.client->TTL().ttl, 7);
  EXPECT_FALSE(p.server->SetReadBuffer(1 << 20));
  EXPECT_FALSE(p.server->SetWriteBuffer(1 << 20));
  EXPECT_GE(p.server->Fd(), 0);
}

// A reader woken for one datagram takes those waiting behind it, in order, without waiting for
// more; a failure it meets is the next read's.
TEST(Net, UDPReadWaiting) {
  UDPPair p = MakeUDPPair();
  ASSERT_TRUE(p.server && p.client);
  uint8_t bufs[3][8];
  std::vector<std::span<uint8_t>> into = {bufs[0], bufs[1], bufs[2]};
  size_t lens[3] = {};
  EXPECT_EQ(p.client->ReadWaiting(into, lens), 0u) << "none waiting: none read, at once";

  for (const char* d : {"one", "two", "three", "four", "0123456789"}) {
    ASSERT_FALSE(p.server->WriteTo(AsBytes(d), *p.client->LocalAddr().Endpoint()).err);
  }
  uint8_t first[8];
  IoResult r = p.client->Read(first);  // waits for the first; the others are there by then
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsString(std::span(first, r.n)), "one");
  ASSERT_EQ(p.client->ReadWaiting(into, lens), 3u);
  EXPECT_EQ(AsString(std::span(bufs[0], lens[0])), "two");
  EXPECT_EQ(AsString(std::span(bufs[1], lens[1])), "three");
  EXPECT_EQ(AsString(std::span(bufs[2], lens[2])), "four");
  ASSERT_EQ(p.client->ReadWaiting(into, lens), 1u);
  EXPECT_EQ(AsString(std::span(bufs[0], lens[0])), "01234567") << "cut to its buffer";
  EXPECT_EQ(p.client->ReadWaiting(into, lens), 0u);

#ifndef _WIN32
  // A datagram to a port where nothing listens comes back as a refusal, which the system hands
  // out once: ReadWaiting keeps it for the next read. (Windows reads no datagram that is not
  // there, so its refusals stay with the socket anyway.)
  UDPConnResult gone = ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(gone.err) << gone.err.Text();
  const std::string free_port = gone.conn->LocalAddr().String();
  (void)gone.conn->Close();  // nothing to do if closing fails
  UDPConnResult lone = DialUDP(free_port);
  ASSERT_FALSE(lone.err) << lone.err.Text();
  ASSERT_FALSE(lone.conn->Write(AsBytes("anyone?")).err);
  pollfd pending{lone.conn->Fd(), POLLERR, 0};
  ASSERT_EQ(::poll(&pending, 1,
                   static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(kWatchdog).count())),
            1);
  EXPECT_EQ(lone.conn->ReadWaiting(into, lens), 0u);
  // fails only when closed or without deadlines
  (void)lone.conn->SetReadDeadline(Now() + kWatchdog);
  r = lone.conn->Read(first);
  EXPECT_TRUE(Is(r.err, kErrConnRefused)) << r.err.Text();
#endif

  ASSERT_FALSE(p.server->WriteTo(AsBytes("late"), *p.client->LocalAddr().Endpoint()).err);
  ASSERT_FALSE(p.client->SetReadDeadline(Now() - 1s));
  EXPECT_EQ(p.client->ReadWaiting(into, lens), 0u) << "a passed deadline reads none";
  (void)p.client->Close();  // nothing to do if closing fails
  EXPECT_EQ(p.client->ReadWaiting(into, lens), 0u) << "a closed socket reads none";
}

// A socket of many peers takes the datagrams waiting behind the first with their senders, at most
// as many as there is room for senders.
TEST(Net, UDPReadWaitingFrom) {
  UDPPair p = MakeUDPPair();
  ASSERT_TRUE(p.server && p.client);
  UDPConnResult other = DialUDP(p.server->LocalAddr().String());
  ASSERT_FALSE(other.err) << other.err.Text();
  uint8_t bufs[3][8];
  std::vector<std::span<uint8_t>> into = {bufs[0], bufs[1], bufs[2]};
  size_t lens[3] = {};
  UDPAddr from[3];
  EXPECT_EQ(p.server->ReadWaitingFrom(into, lens, from), 0u) << "none waiting: none read";

  const struct {
    const char* text;
    const UDPConnPtr& by;
  } sent[] = {
      {"one", p.client}, {"two", other.conn}, {"three", p.client}, {"0123456789", other.conn}};
  for (const auto& s : sent) ASSERT_FALSE(s.by->Write(AsBytes(s.text)).err);
  uint8_t first[8];
  UDPConn::ReadFromResult r = p.server->ReadFrom(first);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(AsString(std::span(first, r.n)), "one");
  EXPECT_EQ(p.server->ReadWaitingFrom(into, lens, {}), 0u) << "no room for senders: none read";
  ASSERT_EQ(p.server->ReadWaitingFrom(into, lens, std::span(from, 2)), 2u);
  EXPECT_EQ(AsString(std::span(bufs[0], lens[0])), "two");
  EXPECT_EQ(Addr("udp", from[0]), other.conn->LocalAddr());
  EXPECT_EQ(AsString(std::span(bufs[1], lens[1])), "three");
  EXPECT_EQ(Addr("udp", from[1]), p.client->LocalAddr());
  ASSERT_EQ(p.server->ReadWaitingFrom(into, lens, from), 1u);
  EXPECT_EQ(AsString(std::span(bufs[0], lens[0])), "01234567") << "cut to its buffer";
  EXPECT_EQ(Addr("udp", from[0]), other.conn->LocalAddr());
  EXPECT_EQ(p.server->ReadWaitingFrom(into, lens, from), 0u);

  ASSERT_FALSE(p.client->Write(AsBytes("late")).err);
  ASSERT_FALSE(p.server->SetReadDeadline(Now() - 1s));
  EXPECT_EQ(p.server->ReadWaitingFrom(into, lens, from), 0u) << "a passed deadline reads none";
  (void)p.server->Close();  // nothing to do if closing fails
  EXPECT_EQ(p.server->ReadWaitingFrom(into, lens, from), 0u) << "a closed socket reads none";
  (void)other.conn->Close();  // nothing to do if closing fails
}

TEST(Net, UDPDeadlinesAndClose) {
  UDPPair p = MakeUDPPair();
  ASSERT_TRUE(p.server);
  uint8_t buf[8];
  ASSERT_FALSE(p.server->SetReadDeadline(Now() + 20ms));
  UDPConn::ReadFromResult got = p.server->ReadFrom(buf);
  EXPECT_TRUE(IsTimeout(got.err));
  EXPECT_EQ(got.err.Text(), "read udp " + p.server->LocalAddr().String() + ": i/o timeout");
  ASSERT_FALSE(p.server->SetReadDeadline(Time{}));

  DoneSignal done;
  std::thread t([&] {
    got = p.server->ReadFrom(buf);
    done.Close();
  });
  std::this_thread::sleep_for(20ms);
  (void)p.server->Close();  // nothing to do if closing fails
  EXPECT_TRUE(done.WaitFor(kWatchdog)) << "Close wakes a blocked ReadFrom";
  t.join();
  EXPECT_TRUE(Is(got.err, kErrClosed)) << got.err.Text();
  EXPECT_TRUE(
      Is(p.server->WriteTo(AsBytes("x"), *p.client->LocalAddr().Endpoint()).err, kErrClosed));
  EXPECT_TRUE(Is(p.server->SetTTL(3), kErrClosed));
}

TEST(Net, UDPListenForms) {
  UDPConnResult any = ListenUDP(":0");
  ASSERT_FALSE(any.err) << any.err.Text();
  int port = any.conn->LocalAddr().Endpoint()->port;
  UDPConnResult to = DialUDP("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(to.err);
  ASSERT_FALSE(to.conn->Write(AsBytes("v4")).err);
  uint8_t buf[4];
  UDPConn::ReadFromResult got = any.conn->ReadFrom(buf);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.addr.ip.IsV4()) << "an IPv4 sender of the dual-stack socket";
  EXPECT_EQ(got.addr.String(), to.conn->LocalAddr().String());
  EXPECT_FALSE(any.conn->WriteTo(AsBytes("ok"), got.addr).err);

  UDPConnResult v4 = ListenUDP("127.0.0.1:0");
  ASSERT_FALSE(v4.err);
  IoResult wrong = v4.conn->WriteTo(AsBytes("x"), {*ParseIP("::1"), 9, {}});
  EXPECT_TRUE(wrong.err) << "IPv6 to an IPv4 socket";
  EXPECT_EQ(ListenUDP("127.0.0.1").err.Text(),
            "listen udp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace qev::base
