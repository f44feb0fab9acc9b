/*
 * Drives both route tables through registering, replacing and removing streams, and checks after
 * each step which stream a lookup returns. The streams carry no data: they serve only as distinct
 * identities to compare. The order of steps within a test matters, since later expectations build
 * on the entries left by earlier ones.
 */
#include "pkg/vnet/router.h"

#include <gtest/gtest.h>

#include "base/pipe.h"

namespace qev::vnet {
namespace {

base::IP IP(const char* text) {
  return *base::ParseIP(text);
}

// Keeps one end of a new pipe, so each call gives a stream that equals no other.
base::ConnPtr NewConn() {
  return base::NewPipe().first;
}

TEST(ClientRouter, FindsTheStreamOfTheNetworkThatHoldsTheAddress) {
  clientRouter r;
  base::ConnPtr a = NewConn(), b = NewConn();
  r.addRoute("a", {IPNet(IP("10.1.0.0"), 16), IPNet::Host(IP("fd00::1"))}, a);
  r.addRoute("b", {IPNet::Host(IP("10.2.0.9"))}, b);
  struct Case {
    const char* ip;
    // A null stream marks an address that no route contains; the error text is then checked too.
    base::ConnPtr want;
  } cases[] = {
      {"10.1.200.3", a}, {"fd00::1", a},        {"::ffff:10.1.0.1", a},
      {"10.2.0.9", b},   {"10.2.0.8", nullptr}, {"fd00::2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    ConnLookup l = r.findConn(IP(c.ip));
    EXPECT_EQ(l.conn, c.want);
    if (!c.want) {
      EXPECT_EQ(l.err.Text(), std::string("no route found for destination ") + c.ip);
    }
  }
}

TEST(ClientRouter, ChangesOnlyTheRouteOfTheSameStream) {
  clientRouter r;
  base::ConnPtr first = NewConn(), second = NewConn();
  r.addRoute("v", {IPNet::Host(IP("10.0.0.2"))}, first);
  // The name matches but the stream doesn't, then the reverse. Neither call may remove the route,
  // as the lookup after them shows.
  EXPECT_FALSE(r.delRoute("v", second));
  EXPECT_FALSE(r.delRoute("w", first));
  EXPECT_EQ(r.findConn(IP("10.0.0.2")).conn, first);

  // The same name again replaces the route; the first stream's end then removes nothing.
  r.addRoute("v", {IPNet::Host(IP("10.0.0.3"))}, second);
  EXPECT_EQ(r.findConn(IP("10.0.0.3")).conn, second);
  EXPECT_EQ(r.findConn(IP("10.0.0.2")).conn, nullptr);
  r.removeConnRoute(first);
  EXPECT_EQ(r.findConn(IP("10.0.0.3")).conn, second);
  r.removeConnRoute(second);
  EXPECT_EQ(r.findConn(IP("10.0.0.3")).conn, nullptr);

  r.addRoute("v", {IPNet::Host(IP("10.0.0.2"))}, first);
  EXPECT_TRUE(r.delRoute("v", first));
  // The entry is already gone, so a second removal reports false.
  EXPECT_FALSE(r.delRoute("v", first));
}

TEST(ServerRouter, TheLatestStreamHoldsAnAddressUntilItEnds) {
  serverRouter r;
  base::ConnPtr a = NewConn(), b = NewConn();
  EXPECT_EQ(r.findConnBySrc(IP("10.0.0.2")).err.Text(), "no route found for source 10.0.0.2");
  r.registerSrcIP(IP("10.0.0.2"), a);
  r.registerSrcIP(IP("fd00::2"), a);
  EXPECT_EQ(r.findConnBySrc(IP("10.0.0.2")).conn, a);
  EXPECT_EQ(r.findConnBySrc(IP("::ffff:10.0.0.2")).conn, a);  // the same text form
  // The address moves from `a` to `b`, while fd00::2 stays with `a`.
  r.registerSrcIP(IP("10.0.0.2"), b);
  EXPECT_EQ(r.findConnBySrc(IP("10.0.0.2")).conn, b);
  // Ending `b` doesn't give the address back to `a`: the table keeps one holder per address and no
  // earlier ones.
  r.cleanupConnIPs(b);
  EXPECT_EQ(r.findConnBySrc(IP("10.0.0.2")).conn, nullptr);
  EXPECT_EQ(r.findConnBySrc(IP("fd00::2")).conn, a);
  r.cleanupConnIPs(a);
  EXPECT_EQ(r.findConnBySrc(IP("fd00::2")).conn, nullptr);
}

}  // namespace
}  // namespace qev::vnet
