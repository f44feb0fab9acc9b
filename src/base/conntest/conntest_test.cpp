// The conformance suite run on the kinds of base: TCP, Unix stream sockets, the pipe, and the
// pass-through wrapper over TCP.
#include "base/conntest/conntest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/conn_wrapper.h"
#include "base/net.h"
#include "base/pipe.h"
#include "base/testutil/tempdir.h"
#include "base/testutil/wine.h"

namespace qev::base {
namespace {

// Dials `l` and takes the other end from it; the connect completes in the backlog.
conntest::Pair Connect(const ListenResult& l, std::function<ConnResult()> dial) {
  if (l.err) {
    ADD_FAILURE() << l.err.Text();
    return {};
  }
  ConnResult c = dial();
  ConnResult s = l.listener->Accept();
  (void)l.listener->Close();  // nothing to do if closing fails
  if (c.err || s.err) {
    ADD_FAILURE() << c.err.Text() << s.err.Text();
    return {};
  }
  return {c.conn, s.conn, nullptr};
}

conntest::Pair TcpPair() {
  ListenResult l = ListenTCP("127.0.0.1:0");
  return Connect(l, [&] { return DialTCP(l.listener->Addr().String()); });
}

conntest::Pair UnixPair() {
  bool missing = false;
  [&] {
    missing = testutil::UnderWine();
    QEV_SKIP_UNDER_WINE("Unix-domain sockets");
  }();
  if (missing) return {};
  std::string dir = testutil::MakeTempDir("qev-conntest-");
  std::string path = dir + "/s";
  conntest::Pair p = Connect(ListenUnix(path), [&] { return DialUnix(path); });
  std::filesystem::remove_all(dir);  // the listener removed its socket file when it closed
  return p;
}

conntest::Pair PipePair() {
  auto [a, b] = NewPipe();
  return {a, b, nullptr};
}

// Both ends wrapped: every call of the contract must reach the socket.
conntest::Pair WrappedTcpPair() {
  conntest::Pair p = TcpPair();
  if (p.a) p.a = std::make_shared<ConnWrapper>(p.a);
  if (p.b) p.b = std::make_shared<ConnWrapper>(p.b);
  return p;
}

QEV_CONN_CONFORMANCE(Tcp, TcpPair);
QEV_CONN_CONFORMANCE(WrappedTcp, WrappedTcpPair);
QEV_CONN_CONFORMANCE(Unix, UnixPair);
QEV_CONN_CONFORMANCE(Pipe, PipePair, {.closed_error = kErrClosedPipe});

}  // namespace
}  // namespace qev::base
