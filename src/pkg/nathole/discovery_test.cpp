/*
 * Checks NAT classification, local address filtering, transaction ids and the datagram codec
 * without contacting a STUN server. Classification and filtering run on fixed lists, while one
 * check reads the real interfaces of the machine. The codec tests share a fixture that sets the
 * key salt first, then decode a fixed datagram and a freshly encoded one.
 */
#include "pkg/nathole/discovery.h"

#include <gtest/gtest.h>

#include "base/crypto/testutil.h"
#include "vantik/crypto/crypto.h"

namespace qev::nathole {
namespace {

TEST(ClassifyTest, TypesAndBehaviours) {
  struct Case {
    std::vector<std::string> addrs;
    std::vector<std::string> local;
    std::string type, behavior;
    int diff;
    bool regular, isPublic;
  };
  // The rows with differences 3 and 6 lie on either side of the limit of 5 for a regular change.
  // The row with three ports has its lowest in the middle, so comparing only the first and last
  // would give 1 instead of 2. The last two rows match a local IP against the first address and
  // against a later one.
  const Case cases[] = {
      {{"1.2.3.4:5000", "1.2.3.4:5000"}, {}, "EasyNAT", "BehaviorNoChange", 0, false, false},
      {{"1.2.3.4:5000", "1.2.3.4:5003"}, {}, "HardNAT", "BehaviorPortChanged", 3, true, false},
      {{"1.2.3.4:5000", "1.2.3.4:5006"}, {}, "HardNAT", "BehaviorPortChanged", 6, false, false},
      {{"1.2.3.4:5003", "1.2.3.4:5001", "1.2.3.4:5002"},
       {},
       "HardNAT",
       "BehaviorPortChanged",
       2,
       true,
       false},
      {{"1.2.3.4:5000", "5.6.7.8:5000"}, {}, "HardNAT", "BehaviorIPChanged", 0, false, false},
      {{"1.2.3.4:5000", "5.6.7.8:5001"}, {}, "HardNAT", "BehaviorBothChanged", 0, false, false},
      {{"1.2.3.4:5000", "1.2.3.4:5000"},
       {"10.0.0.1", "1.2.3.4"},
       "EasyNAT",
       "BehaviorNoChange",
       0,
       false,
       true},
      {{"1.2.3.4:5000", "5.6.7.8:5001"},
       {"5.6.7.8"},
       "HardNAT",
       "BehaviorBothChanged",
       0,
       false,
       true},
  };
  for (const Case& c : cases) {
    // Names the failing row by its first two addresses, which every row has.
    SCOPED_TRACE(c.addrs[0] + " " + c.addrs[1]);
    NatFeatureResult r = ClassifyNATFeature(c.addrs, c.local);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.feature.NatType, c.type);
    EXPECT_EQ(r.feature.Behavior, c.behavior);
    EXPECT_EQ(r.feature.PortsDifference, c.diff);
    EXPECT_EQ(r.feature.RegularPortsChange, c.regular);
    EXPECT_EQ(r.feature.PublicNetwork, c.isPublic);
  }
  // One address can't show a change. The next two calls have enough addresses but a bad second
  // one, with a missing port and then a port that isn't a number.
  EXPECT_EQ(ClassifyNATFeature({"1.2.3.4:5000"}, {}).err.Text(), "not enough addresses");
  EXPECT_TRUE(ClassifyNATFeature({"1.2.3.4:5000", "1.2.3.4"}, {}).err);
  EXPECT_TRUE(ClassifyNATFeature({"1.2.3.4:5000", "1.2.3.4:x"}, {}).err);
}

TEST(LocalIPsTest, OnlyRoutableIPv4UpToTheLimit) {
  // Four of the six must go: loopback, link-local unicast, plain IPv6 and link-local multicast.
  // The last entry is IPv4 written as mapped IPv6 and has to come out as dotted text.
  std::vector<base::IP> ips = {*base::ParseIP("127.0.0.1"),   *base::ParseIP("169.254.3.4"),
                               *base::ParseIP("2001:db8::1"), *base::ParseIP("192.168.1.7"),
                               *base::ParseIP("224.0.0.251"), *base::ParseIP("::ffff:10.1.2.3")};
  EXPECT_EQ(filterIPsForNatHole(ips, 10), (std::vector<std::string>{"192.168.1.7", "10.1.2.3"}));
  // The first usable address is the fourth in the list, so this fails if skipped entries count
  // towards the limit.
  EXPECT_EQ(filterIPsForNatHole(ips, 1), (std::vector<std::string>{"192.168.1.7"}));
  EXPECT_EQ(ListLocalIPsForNatHole(0).err.Text(), "maxItems must be greater than 0");
  // Runs against the machine's own interfaces and relies on one of them having a loopback address.
  LocalIPsResult all = ListAllLocalIPs();
  ASSERT_FALSE(all.err);
  bool loopback = false;
  for (const base::IP& ip : all.ips) loopback = loopback || ip.IsLoopback();
  EXPECT_TRUE(loopback);
}

TEST(TransactionIDTest, SecondsThenSixteenHexDigits) {
  std::string id = NewTransactionID();
  // Ten digits of Unix seconds plus 16 random characters make 26.
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both ids usually fall in the same second, so it is the random part that must differ.
  EXPECT_NE(NewTransactionID(), id);
}

class CodecTest : public ::testing::Test {
 protected:
  // The derived key depends on the salt, so it has to be in place before anything is encoded or
  // decoded; the fixed datagram can only be read under the salt it was made with.
  void SetUp() override { vantik::crypto::SetKeySalt("vyq"); }
};

// The datagram was made outside the project (tools/vectors/crypto_vectors.py).
TEST_F(CodecTest, DecodesADatagramMadeElsewhere) {
  std::vector<uint8_t> datagram = base::crypto::testutil::FromHex(
      "01060b10151a1f24292e33383d42474c261c5c1b9b015dd99651b8c579d39c4029ceae41f2f3fcf70c746c51f7"
      "c7cbceba26bf11cd97e23bdee91a2790375703e58312e2c2bb5b29b05ff5052c0cbe8ac672c7f1f5e5d09658ca"
      "7cbdeb385e4487338501");
  msg::NatHoleSid m;
  ASSERT_FALSE(DecodeMessageInto(datagram, "p2p-secret", m));
  EXPECT_EQ(m.TransactionID, "1700000000abcdef0123456789");
  EXPECT_EQ(m.Sid, "sid-7");
  EXPECT_EQ(m.Nonce, "000");
  EXPECT_FALSE(m.Response);
}

TEST_F(CodecTest, RoundTripAndForeignKeys) {
  msg::NatHoleSid m;
  m.TransactionID = NewTransactionID();
  m.Sid = "s1";
  // Set to true because false is what a fresh record holds, so a lost field would show.
  m.Response = true;
  std::vector<uint8_t> datagram;
  ASSERT_FALSE(EncodeMessage(m, "k", &datagram));
  msg::NatHoleSid back;
  ASSERT_FALSE(DecodeMessageInto(datagram, "k", back));
  EXPECT_EQ(back.Sid, "s1");
  EXPECT_TRUE(back.Response);
  EXPECT_EQ(back.TransactionID, m.TransactionID);
  // Another key: the framing or the JSON fails, never a wrong record.
  for (const char* other : {"K", "kk", "", "secret"}) {
    msg::NatHoleSid wrong;
    EXPECT_TRUE(DecodeMessageInto(datagram, other, wrong)) << other;
  }
  // Fifteen bytes are one short of the 16-byte IV, so decoding must stop before it decrypts
  // anything.
  msg::NatHoleSid shortOne;
  EXPECT_EQ(DecodeMessageInto(std::vector<uint8_t>(15, 0), "k", shortOne).Text(),
            "ciphertext too short");
}

}  // namespace
}  // namespace qev::nathole
