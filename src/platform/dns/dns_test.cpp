/*
 * Runs real lookups against loopback addresses, so no outside DNS server is needed.
 */
#include "platform/dns/dns.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace qev::platform::dns {
namespace {

using namespace std::chrono_literals;

TEST(Resolver, HostsFileNeedsNoQuery) {
  Resolver r("127.0.0.1:9");  // nothing answers there
  base::ResolveResult got = r.LookupHost(base::Background(), "localhost");
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_FALSE(got.ips.empty());
  EXPECT_TRUE(got.ips[0].IsLoopback());
}

TEST(Resolver, LookupEndsWithItsContext) {
  base::UDPConnResult silent = base::ListenUDP("127.0.0.1:0");  // reads nothing, answers nothing
  ASSERT_FALSE(silent.err);
  // The socket is bound, so the query is neither refused nor answered, and the lookup stays
  // pending.
  Resolver r(silent.conn->LocalAddr().String());
  // 100 ms is far below the 5 s of one attempt, so the deadline must be what ends the lookup.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  base::ResolveResult got = r.LookupHost(ctx, "relay.test");
  EXPECT_EQ(got.err, base::kErrDeadlineExceeded);
  cancel();
  (void)silent.conn->Close();  // nothing to do if closing fails
}

TEST(Resolver, BadServerAddress) {
  // The constructor accepts any text; the address is parsed at lookup.
  Resolver r("not an address");
  EXPECT_EQ(r.LookupHost(base::Background(), "relay.test").err.Text(),
            "dns: bad server address \"not an address\"");
}

}  // namespace
}  // namespace qev::platform::dns
