// The virtual network end to end on in-memory devices: a client "alice" with an stcp proxy of the
// virtual_net plugin, a client "bob" with two stcp visitors of it (no local port) whose plugins
// lead to alice's IPv4 and IPv6 addresses, through the relay test peer. Echo requests injected
// into bob's device come out of alice's; the replies injected there come back to bob's.
#include <gtest/gtest.h>

#include "pkg/vnet/testutil.h"
#include "platform/tun/testns/packets.h"
#include "tests/e2e/fixture.h"

namespace qev::e2e {
namespace {

using tools::relay::Relay;
using vnet::testutil::FakeDevice;
using vnet::testutil::Packet;

// The text must be a valid address, since the parse result is dereferenced unchecked.
base::IP IP(const char* text) {
  return *base::ParseIP(text);
}

// The block starts with a line break, so results can be joined into one configuration. `lines`
// comes after the shared keys because it may open a plugin sub-table, and TOML would count every
// key after that header as the plugin's.
std::string Table(const std::string& array, const std::string& name, const std::string& lines) {
  return "\n[[" + array + "]]\nname = \"" + name + "\"\ntype = \"stcp\"\nsecretKey = \"s3cret\"\n" +
         lines;
}

class VirtualNet : public testing::Test {
 protected:
  void SetUp() override {
    s_.proxy = false;
    relay_ = std::make_unique<Relay>(RelayOptionsFor(s_));
    ASSERT_FALSE(relay_->Start());
  }
  // The clients go first, while the relay they are connected to still runs.
  void TearDown() override {
    bob_.reset();
    alice_.reset();
    relay_->Stop();
  }

  // Works on a copy of `s_`, so one client's user and address don't leak into the next. The opener
  // shares ownership of `dev`, which lets the test keep injecting and reading packets on the same
  // device.
  std::unique_ptr<Client> MakeClient(const std::string& user, const std::string& address,
                                     const std::string& tables, std::shared_ptr<FakeDevice> dev) {
    ClientSettings s = s_;
    s.user = user;
    s.extra = "featureGates.VirtualNet = true\nvirtualNet.address = \"" + address + "\"\n";
    s.proxies = tables;
    return std::make_unique<Client>(ClientToml(relay_->Port(), s), nullptr,
                                    [dev](client::ServiceOptions& o) {
                                      o.HandleWorkConnCb = nullptr;
                                      o.TunOpener = vnet::testutil::FakeOpener(dev);
                                    });
  }

  // Declared first and so destroyed last: the clients and the relay can log until they are gone.
  util::log::logtest::CapturedDefaultLogger log_{base::Now()};
  ClientSettings s_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<FakeDevice> aliceDev_ = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeDevice> bobDev_ = std::make_shared<FakeDevice>();
  std::unique_ptr<Client> alice_, bob_;
};

TEST_F(VirtualNet, EchoesCrossBetweenTwoClientsOverIPv4AndIPv6) {
  alice_ = MakeClient("alice", "100.86.0.1/24",
                      Table("proxies", "vnet",
                            "allowUsers = [\"bob\"]\n[proxies.plugin]\ntype = \"virtual_net\"\n"),
                      aliceDev_);
  alice_->Start();
  ASSERT_TRUE(WaitLog(log_.out(), "[vnet] start proxy success"));
  // Ends in an open assignment; each use below adds the quoted address and the line break.
  const std::string visitor =
      "serverUser = \"alice\"\nserverName = \"vnet\"\nbindPort = -1\n"
      "[visitors.plugin]\ntype = \"virtual_net\"\ndestinationIP = ";
  bob_ = MakeClient("bob", "100.86.0.2/24",
                    Table("visitors", "vnet4", visitor + "\"100.86.0.1\"\n") +
                        Table("visitors", "vnet6", visitor + "\"fd00:86::1\"\n"),
                    bobDev_);
  bob_->Start();
  // Both routes must exist before a packet is injected, or it could be dropped and spoil the "no
  // route found" count at the end.
  for (const char* v : {"vnet4", "vnet6"}) {
    ASSERT_TRUE(WaitLog(
        log_.out(), std::string("successfully registered client route for visitor [") + v + "]"));
  }

  // Alice's settings name neither of bob's addresses, so the request has to cross before the reply
  // does.
  struct Case {
    const char *alice, *bob;
  } cases[] = {{"100.86.0.1", "100.86.0.2"}, {"fd00:86::1", "fd00:86::2"}};
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alice);
    // The IPv4 pair carries 1 and the IPv6 pair 2, so the two rounds' packets also differ in their
    // sequence number.
    ++seq;
    const Packet request =
        platform::tun::testns::EchoPacket(IP(c.bob), IP(c.alice), false, 7, seq, "ping");
    const Packet reply =
        platform::tun::testns::EchoPacket(IP(c.alice), IP(c.bob), true, 7, seq, "ping");
    bobDev_->Inject(request);
    EXPECT_EQ(aliceDev_->Next(), request);
    aliceDev_->Inject(reply);
    EXPECT_EQ(bobDev_->Next(), reply);
  }
  EXPECT_EQ(CountLog(log_.out(), "no route found"), 0u);
}

}  // namespace
}  // namespace qev::e2e
