/*
 * Writes STUN packets byte by byte, correct and broken, and checks how the transaction and the
 * client react. One table runs them through `Process` without a socket, and further tests cover
 * request bytes, message parsing and address comparison. The `Do` tests use real loopback sockets:
 * a server thread takes the id from each 20-byte request and lets the test's script choose the
 * datagrams to send back. The deadlines set on the client sockets end the wait if no answer comes.
 */
#include "vantik/net/stun/stun.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/testutil/watchdog.h"

namespace qev::vantik::net::stun {
namespace {

using namespace std::chrono_literals;

// An attribute before encoding: `value` holds the bare bytes, and `Response` adds the header and
// the padding.
struct Attr {
  uint16_t typ;
  std::vector<uint8_t> value;
};

// A response to `id` with the given attributes; `declared` replaces the header's length.
std::vector<uint8_t> Response(uint16_t typ, const transactionID& id, const std::vector<Attr>& attrs,
                              std::optional<int> declared = {}, uint32_t cookie = kMagicCookie) {
  // The body is built first because its size is the default for the header's length field.
  std::vector<uint8_t> body;
  for (const Attr& a : attrs) {
    body.push_back(a.typ >> 8);
    body.push_back(a.typ & 0xFF);
    // The length is that of the bare value: 3 bytes are declared as 3 although a zero byte of
    // padding follows them.
    body.push_back(a.value.size() >> 8);
    body.push_back(a.value.size() & 0xFF);
    body.insert(body.end(), a.value.begin(), a.value.end());
    while (body.size() % 4) body.push_back(0);
  }
  // `declared` changes only the header field, so the packet can contradict itself: no attributes
  // with 6 declared still gives 20 bytes.
  size_t len = declared ? static_cast<size_t>(*declared) : body.size();
  std::vector<uint8_t> out = {uint8_t(typ >> 8),    uint8_t(typ),          uint8_t(len >> 8),
                              uint8_t(len),         uint8_t(cookie >> 24), uint8_t(cookie >> 16),
                              uint8_t(cookie >> 8), uint8_t(cookie)};
  out.reserve(out.size() + id.size() + body.size());
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `family` can be set apart from the address, which stays 4 bytes long, to reach the family check
// with an otherwise well-formed value.
std::vector<uint8_t> PlainV4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port,
                             uint8_t family = kFamilyIPv4) {
  return {0, family, uint8_t(port >> 8), uint8_t(port), a, b, c, d};
}

// The XOR-coded form of an address as a server writes it.
std::vector<uint8_t> XorAddr(const transactionID& id, std::vector<uint8_t> ip, uint16_t port) {
  std::array<uint8_t, 16> key{0x21, 0x12, 0xA4, 0x42};
  std::copy(id.begin(), id.end(), key.begin() + 4);
  port ^= 0x2112;
  std::vector<uint8_t> v = {0, uint8_t(ip.size() == 4 ? 1 : 2), uint8_t(port >> 8), uint8_t(port)};
  for (size_t i = 0; i < ip.size(); ++i) v.push_back(ip[i] ^ key[i]);
  return v;
}

// Class and number are written unchecked, so the table can also produce class 7 or number 100,
// which the decoder has to refuse.
std::vector<uint8_t> ErrorCode(int cls, int number, std::string reason) {
  std::vector<uint8_t> v = {0, 0, uint8_t(cls), uint8_t(number)};
  v.reserve(v.size() + reason.size());
  v.insert(v.end(), reason.begin(), reason.end());
  return v;
}

// `data` with the 16-bit field at `at` set to `value`.
std::vector<uint8_t> DeclareLength(std::vector<uint8_t> data, size_t at, uint16_t value) {
  // Nothing is moved or resized. With `at` 22, two bytes into the first attribute after the
  // 20-byte header, this changes the declared length of that attribute's value.
  data[at] = value >> 8;
  data[at + 1] = value & 0xFF;
  return data;
}

// Each call draws a new random id, so a test must take the id from the transaction it gets before
// it can build a matching response.
BindingTransaction NewTx(const std::string& server = "127.0.0.1:3478") {
  base::UDPAddr addr = *base::ParseIPPort(server);
  BindingTransactionResult r = NewBindingTransaction(&addr);
  EXPECT_FALSE(r.err);
  return *r.transaction;
}

TEST(StunTest, RequestIsTwentyBytesWithTheTransactionID) {
  BindingTransaction tx = NewTx();
  Message::MarshalResult m = tx.MarshalBinary();
  ASSERT_FALSE(m.err);
  // Type 0x0001, length 0 and the cookie are spelled out as bytes, so a wrong constant or byte
  // order in the builder shows up here.
  std::vector<uint8_t> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  want.insert(want.end(), tx.request.transactionID.begin(), tx.request.transactionID.end());
  EXPECT_EQ(m.bytes, want);
  // Two transactions must differ in their id. With 96 random bits a chance match is negligible.
  EXPECT_NE(NewTx().request.transactionID, tx.request.transactionID);

  EXPECT_EQ(NewBindingTransaction(nullptr).err.Text(),
            "STUN Binding requires a non-nil server address");
  // An address without an IP has size 0, neither 4 nor 16, and is therefore refused as an
  // unsupported family.
  base::UDPAddr noIP{{}, 3478, ""};
  base::Error err = NewBindingTransaction(&noIP).err;
  EXPECT_TRUE(base::Is(err, kErrUnsupportedAddressFamily));
  EXPECT_EQ(err.Text(), "unsupported STUN address family: server address \"<nil>\"");
  // A default message has never been built or parsed, so its `wire` is empty.
  EXPECT_EQ(Message().MarshalBinary().err.Text(), "cannot marshal an uninitialized STUN Message");
}

// Decoding and correlation of one datagram against a transaction to 127.0.0.1:3478.
TEST(StunTest, ProcessDecodesAndCorrelates) {
  BindingTransaction tx = NewTx();
  const transactionID id = tx.request.transactionID;
  transactionID otherID = id;
  // A single flipped bit in the last byte shows that the comparison covers the id to its end.
  otherID[11] ^= 1;
  const base::UDPAddr server = tx.server;
  // The port is the same as the server's, so the IP alone has to cause the mismatch.
  const base::UDPAddr elsewhere = *base::ParseIPPort("127.0.0.2:3478");
  const std::vector<uint8_t> mapped = XorAddr(id, {198, 51, 100, 7}, 40000);
  // An IPv6 address is masked with all 16 bytes, so this case also covers the part of the mask
  // taken from the transaction id.
  const std::vector<uint8_t> v6 =
      XorAddr(id, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09}, 443);
  // These two sit on either side of the exclusive limit of 128 characters. Both are well under the
  // limit of 763 bytes, so the character count is what decides.
  const std::string tooLong(128, 'x');
  const std::string longest(127, 'x');

  // The class of error a case must produce: none, one that wraps the malformed or the family
  // sentinel, or a `ResponseError`.
  enum Kind { kNone, kMalformed, kFamily, kRefused };
  // `mapped` and `other` are expected addresses as text, with an empty string for an absent one.
  // `err` is the full error text, empty for no error.
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    base::UDPAddr from;
    bool matched;
    std::string mapped;
    std::string other;
    Kind kind;
    std::string err;
  };
  // Successes come first, then datagrams that must be ignored without an error, then matching ones
  // that must fail. In "24 bytes declaring 8" the header and one empty attribute make 20 + 4 = 24
  // bytes, while the declared 8 calls for 28. In "value with padding truncated" a 4-byte value is
  // declared as 5, which pads to 8, but only 4 bytes remain. "address family 3" reports the family
  // because that is checked before the length.
  const Case cases[] = {
      {"xor mapped", Response(kBindingSuccess, id, {{kAttrXorMappedAddress, mapped}}), server, true,
       "198.51.100.7:40000", "", kNone, ""},
      {"xor wins over plain mapped before it",
       Response(kBindingSuccess, id,
                {{kAttrMappedAddress, PlainV4(10, 0, 0, 1, 1)}, {kAttrXorMappedAddress, mapped}}),
       server, true, "198.51.100.7:40000", "", kNone, ""},
      {"plain mapped alone",
       Response(kBindingSuccess, id, {{kAttrMappedAddress, PlainV4(10, 0, 0, 1, 1)}}), server, true,
       "10.0.0.1:1", "", kNone, ""},
      {"ipv6 xor mapped", Response(kBindingSuccess, id, {{kAttrXorMappedAddress, v6}}), server,
       true, "[2001:db8::9]:443", "", kNone, ""},
      {"no address at all", Response(kBindingSuccess, id, {{0x8022, {'s', 'r', 'v'}}}), server,
       true, "", "", kNone, ""},
      {"other address wins over changed address",
       Response(kBindingSuccess, id,
                {{kAttrChangedAddress, PlainV4(10, 0, 0, 3, 3)},
                 {kAttrOtherAddress, PlainV4(10, 0, 0, 2, 3479)},
                 {kAttrXorMappedAddress, mapped}}),
       server, true, "198.51.100.7:40000", "10.0.0.2:3479", kNone, ""},
      {"changed address as fallback",
       Response(kBindingSuccess, id, {{kAttrChangedAddress, PlainV4(10, 0, 0, 3, 3)}}), server,
       true, "", "10.0.0.3:3", kNone, ""},
      {"another source", Response(kBindingSuccess, id, {{kAttrXorMappedAddress, mapped}}),
       elsewhere, false, "", "", kNone, ""},
      {"another transaction", Response(kBindingSuccess, otherID, {{kAttrXorMappedAddress, mapped}}),
       server, false, "", "", kNone, ""},
      {"error type with a wrong cookie",
       Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 1, "x")}}, {}, 0x2112A443),
       server, false, "", "", kNone, ""},
      {"a request is no response", Response(kBindingRequest, id, {}), server, false, "", "", kNone,
       ""},
      {"shorter than a header", std::vector<uint8_t>(19, 0), server, false, "", "", kNone, ""},
      {"24 bytes declaring 8", Response(kBindingSuccess, id, {{0x8022, {}}}, 8), server, true, "",
       "", kMalformed, "malformed STUN response: packet is 24 bytes, header declares 28"},
      {"length not a multiple of 4", Response(kBindingSuccess, id, {}, 6), server, true, "", "",
       kMalformed, "malformed STUN response: message length 6 is not a multiple of 4"},
      {"value with padding truncated",
       DeclareLength(Response(kBindingSuccess, id, {{0x8022, {1, 2, 3, 4}}}), 22, 5), server, true,
       "", "", kMalformed,
       "malformed STUN response: attribute 0x8022 value or padding is truncated"},
      {"address value too short", Response(kBindingSuccess, id, {{kAttrXorMappedAddress, {0, 1}}}),
       server, true, "", "", kMalformed,
       "malformed STUN response: address attribute is 2 bytes, want at least 4"},
      {"address of the wrong length",
       Response(kBindingSuccess, id, {{kAttrMappedAddress, {0, 2, 0, 80, 1, 2, 3, 4}}}), server,
       true, "", "", kMalformed,
       "malformed STUN response: address family 0x02 has value length 8, want 20"},
      {"address family 3",
       Response(kBindingSuccess, id, {{kAttrXorMappedAddress, PlainV4(1, 2, 3, 4, 5, 3)}}), server,
       true, "", "", kFamily, "unsupported STUN address family: 0x03"},
      {"bad other address fails the whole result",
       Response(kBindingSuccess, id,
                {{kAttrXorMappedAddress, mapped}, {kAttrOtherAddress, PlainV4(1, 2, 3, 4, 5, 9)}}),
       server, true, "", "", kFamily, "unsupported STUN address family: 0x09"},
      {"error 401 with a reason",
       Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 1, "Unauthorized")}}), server,
       true, "", "", kRefused, "STUN binding error 401: Unauthorized"},
      {"error without a reason",
       Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(5, 0, "")}}), server, true, "", "",
       kRefused, "STUN binding error 500"},
      {"error reason of 127 characters",
       Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 20, longest)}}), server, true, "",
       "", kRefused, "STUN binding error 420: " + longest},
      {"error class 7", Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(7, 1, "x")}}),
       server, true, "", "", kMalformed,
       "malformed STUN response: invalid ERROR-CODE class 7 number 1"},
      {"error number 100", Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 100, "")}}),
       server, true, "", "", kMalformed,
       "malformed STUN response: invalid ERROR-CODE class 4 number 100"},
      {"error reason of 128 characters",
       Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 1, tooLong)}}), server, true, "",
       "", kMalformed,
       "malformed STUN response: ERROR-CODE reason is 128 characters, want fewer than 128"},
      {"error reason not UTF-8",
       Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 1, "\xff")}}), server, true, "",
       "", kMalformed, "malformed STUN response: ERROR-CODE reason is not valid UTF-8"},
      {"error code too short", Response(kBindingError, id, {{kAttrErrorCode, {0, 0, 4}}}), server,
       true, "", "", kMalformed,
       "malformed STUN response: ERROR-CODE attribute is 3 bytes, want at least 4"},
      {"error without ERROR-CODE", Response(kBindingError, id, {}), server, true, "", "",
       kMalformed, "malformed STUN response: Binding error response has no ERROR-CODE attribute"},
  };
  for (const Case& c : cases) {
    // Puts the case name into failure messages, since the cases share the checks below.
    SCOPED_TRACE(c.name);
    // `Process` is const and keeps nothing from a datagram, so one transaction can serve the whole
    // table in any order.
    ProcessResult r = tx.Process(c.data, c.from);
    EXPECT_EQ(r.matched, c.matched);
    // An absent address compares as empty text, so an address that turns up unexpectedly fails the
    // case too.
    EXPECT_EQ(r.mapped ? r.mapped->String() : "", c.mapped);
    EXPECT_EQ(r.other ? r.other->String() : "", c.other);
    EXPECT_EQ(r.err.Text(), c.err);
    // Comparing truth values checks absence as well as presence: a refusal, for instance, must not
    // wrap either of the two sentinels.
    EXPECT_EQ(base::Is(r.err, kErrMalformedResponse), c.kind == kMalformed);
    EXPECT_EQ(base::Is(r.err, kErrUnsupportedAddressFamily), c.kind == kFamily);
    const ResponseError* refusal = base::As<ResponseError>(r.err);
    EXPECT_EQ(refusal != nullptr, c.kind == kRefused);
  }
}

TEST(StunTest, ParsedMessageOwnsItsBytesAndKeepsEveryAttribute) {
  // The remaining nine bytes are zero. Any id will do, because parsing a message does not
  // correlate it with a request.
  transactionID id{1, 2, 3};
  // The 3-byte value is followed by one byte of padding, which must not appear in the parsed value
  // and must be stepped over to find the second attribute.
  std::vector<uint8_t> data =
      Response(kBindingSuccess, id, {{0x8022, {'a', 'b', 'c'}}, {0x0020, PlainV4(1, 2, 3, 4, 5)}});
  Message m;
  ASSERT_FALSE(m.UnmarshalBinary(data));
  std::vector<uint8_t> original = data;
  // Wiping the source after parsing would expose a message that still refers to the caller's
  // bytes.
  std::fill(data.begin(), data.end(), 0);
  EXPECT_EQ(m.wire, original);
  ASSERT_EQ(m.attributes.size(), 2u);
  EXPECT_EQ(m.attributes[0].typ, 0x8022);
  EXPECT_EQ(m.attributes[0].value, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(m.transactionID, id);

  // Kept for comparison with the record after a parse that fails.
  Message before = m;
  base::Error err = m.UnmarshalBinary(std::vector<uint8_t>(10, 0));
  EXPECT_EQ(err.Text(), "malformed STUN response: packet is 10 bytes, want at least 20");
  EXPECT_EQ(m.wire, before.wire);
  // 0x4101 is the success type 0x0101 with bit 14 set, so the leading bits are the only thing
  // wrong with this packet.
  std::vector<uint8_t> leading = Response(0x4101, id, {});
  EXPECT_EQ(m.UnmarshalBinary(leading).Text(),
            "malformed STUN response: message type 0x4101 has nonzero leading bits");
}

// A scripted server on loopback: answers each request with the datagrams `script` makes.
class ScriptedServer {
 public:
  using Script = std::function<void(base::UDPConn& self, const transactionID& id,
                                    const base::UDPAddr& client)>;
  // The script runs on the server's thread, so whatever it captures by reference must outlive this
  // object.
  explicit ScriptedServer(Script script) {
    base::UDPConnResult l = base::ListenUDP("127.0.0.1:0");
    EXPECT_FALSE(l.err);
    // Set before the thread starts, because the thread reads from `conn_` right away.
    conn_ = l.conn;
    thread_ = std::thread([this, script] {
      uint8_t buf[1500];
      for (;;) {
        base::UDPConn::ReadFromResult r = conn_->ReadFrom(buf);
        // This is how the thread ends: the destructor closes the socket and the pending read
        // fails.
        if (r.err) return;
        // A Binding request from this client is exactly 20 bytes. Skipping other sizes also keeps
        // the copy of the id within what was received.
        if (r.n != 20) continue;
        transactionID id;
        std::copy(buf + 8, buf + 20, id.begin());
        script(*conn_, id, r.addr);
      }
    });
  }
  // The order matters: the thread waits in `ReadFrom` until the socket is closed, so joining first
  // would hang. The join must also come before the members go away, since the thread uses them.
  ~ScriptedServer() {
    (void)conn_->Close();  // nothing to do if closing fails
    thread_.join();
  }
  // The server listens on port 0, which lets the system pick a free port, so tests have to ask for
  // the real address here.
  base::UDPAddr Addr() const { return *conn_->LocalAddr().Endpoint(); }

 private:
  base::UDPConnPtr conn_;
  std::thread thread_;
};

TEST(StunTest, DoSkipsStrayDatagramsUntilTheAnswer) {
  // A second socket has its own port, so what it sends carries the wrong source. It is declared
  // before the server, whose script uses it by reference, and so is destroyed after the server
  // thread has ended.
  base::UDPConnPtr stray = base::ListenUDP("127.0.0.1:0").conn;
  ScriptedServer server(
      [&](base::UDPConn& self, const transactionID& id, const base::UDPAddr& client) {
        transactionID wrong = id;
        wrong[0] ^= 0xFF;
        // the reader checks what arrives
        (void)stray->WriteTo(
            Response(kBindingSuccess, id, {{kAttrXorMappedAddress, XorAddr(id, {9, 9, 9, 9}, 9)}}),
            client);
        // the reader checks what arrives
        (void)self.WriteTo(Response(kBindingSuccess, wrong, {}), client);
        (void)self.WriteTo(
            Response(kBindingError, id, {{kAttrErrorCode, ErrorCode(4, 1, "")}}, {}, 1), client);
        // the reader checks what arrives
        (void)self.WriteTo(Response(kBindingSuccess, id,
                                    {{kAttrXorMappedAddress, XorAddr(id, {203, 0, 113, 5}, 6000)},
                                     {kAttrOtherAddress, PlainV4(127, 0, 0, 2, 3479)}}),
                           client);
      });
  base::UDPConnPtr sock = base::ListenUDP("127.0.0.1:0").conn;
  NewClientResult c = NewClient(sock);
  ASSERT_FALSE(c.err);
  // fails only when closed or without deadlines
  (void)sock->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
  base::UDPAddr addr = server.Addr();
  BindingTransaction tx = *NewBindingTransaction(&addr).transaction;
  DoResult r = c.client->Do(&tx);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.mapped->String(), "203.0.113.5:6000");
  EXPECT_EQ(r.other->String(), "127.0.0.2:3479");
  (void)stray->Close();  // nothing to do if closing fails
}

TEST(StunTest, DoFailures) {
  EXPECT_EQ(NewClient(nullptr).err.Text(), "STUN Client requires a non-nil UDP connection");
  // Takes requests and sends nothing back, so `Do` goes on waiting until the read fails.
  ScriptedServer silent([](base::UDPConn&, const transactionID&, const base::UDPAddr&) {});
  base::UDPAddr addr = silent.Addr();
  BindingTransaction tx = *NewBindingTransaction(&addr).transaction;

  base::UDPConnPtr sock = base::ListenUDP("127.0.0.1:0").conn;
  Client client(sock);
  // A null transaction is refused before the socket is used, so this call needs no deadline.
  EXPECT_EQ(client.Do(nullptr).err.Text(), "STUN Client.Do requires a non-nil BindingTransaction");

  // The caller's deadline ends the wait with the socket's own time-out.
  (void)sock->SetReadDeadline(base::Now() + 50ms);  // fails only when closed or without deadlines
  // `Do` passes the socket's error on unwrapped.
  base::Error err = client.Do(&tx).err;
  EXPECT_TRUE(base::IsTimeout(err)) << err.Text();

  // A socket connected elsewhere fails before anything is sent.
  base::UDPConnPtr connected = base::DialUDP("127.0.0.1:9").conn;
  // Connecting a UDP socket sends no packet, so this works with nothing listening on port 9.
  ASSERT_TRUE(connected);
  // This socket has no read deadline, so the call has to return from the peer check and must not
  // reach the read loop.
  err = Client(connected).Do(&tx).err;
  EXPECT_EQ(err.Text(), base::Sprintf("STUN Binding server %s does not match connected UDP peer %s",
                                      addr.String(), "127.0.0.1:9"));
  (void)sock->Close();       // nothing to do if closing fails
  (void)connected->Close();  // nothing to do if closing fails
}

TEST(StunTest, DoOnAConnectedSocket) {
  ScriptedServer server(
      [](base::UDPConn& self, const transactionID& id, const base::UDPAddr& client) {
        // the reader checks what arrives
        (void)self.WriteTo(
            Response(kBindingSuccess, id, {{kAttrMappedAddress, PlainV4(1, 2, 3, 4, 5)}}), client);
      });
  base::UDPAddr addr = server.Addr();
  // Dialing gives the socket a peer equal to the transaction's server, so the peer check passes
  // and `Do` sends with `Write` instead of `WriteTo`.
  base::UDPConnPtr sock = base::DialUDP(addr).conn;
  // fails only when closed or without deadlines
  (void)sock->SetReadDeadline(base::Now() + base::testutil::kWatchdog);
  BindingTransaction tx = *NewBindingTransaction(&addr).transaction;
  DoResult r = Client(sock).Do(&tx);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.mapped->String(), "1.2.3.4:5");
  // The response held neither of the attributes for an alternate address, so the field is absent
  // and not a zero address.
  EXPECT_FALSE(r.other);
  (void)sock->Close();  // nothing to do if closing fails
}

TEST(StunTest, SameAddressComparesZonesOnlyWhereTheyMatter) {
  // Takes the zone separately from the IP, so a zone can also be put on addresses for which it
  // must be ignored.
  auto addr = [](std::string ip, int port, std::string zone) {
    return base::UDPAddr{*base::ParseIP(ip), port, std::move(zone)};
  };
  // Interface names differ between systems, so the name is looked up from index 1, and the test
  // stops if there is no such interface.
  std::string name = base::InterfaceName(1);
  ASSERT_FALSE(name.empty()) << "no interface of index 1";
  base::UDPAddr byIndex = addr("fe80::1", 80, "1");
  base::UDPAddr byName = addr("fe80::1", 80, name);
  // "1" and the interface's name differ as text and agree through the index both resolve to.
  EXPECT_TRUE(sameUDPAddress(&byIndex, &byName));
  base::UDPAddr unknown = addr("fe80::1", 80, "999999");
  base::UDPAddr unknown2 = addr("fe80::1", 80, "0999999");
  EXPECT_FALSE(sameUDPAddress(&byIndex, &unknown));
  // The texts differ and neither stands for an existing interface, so there is no index on which
  // the two could agree.
  EXPECT_FALSE(sameUDPAddress(&unknown, &unknown2));
  base::UDPAddr empty = addr("fe80::1", 80, "");
  base::UDPAddr zero = addr("fe80::1", 80, "0");
  // Both zones stand for index 0, which is accepted without an interface behind it.
  EXPECT_TRUE(sameUDPAddress(&empty, &zero));
  EXPECT_FALSE(sameUDPAddress(&empty, &byIndex));
  // Global and IPv4 addresses ignore zones; a mapped IPv4 equals its 4-byte form.
  base::UDPAddr global1 = addr("2001:db8::1", 80, "1");
  base::UDPAddr global2 = addr("2001:db8::1", 80, "");
  EXPECT_TRUE(sameUDPAddress(&global1, &global2));
  base::UDPAddr v4 = addr("192.0.2.1", 80, "");
  base::UDPAddr mapped = addr("::ffff:192.0.2.1", 80, "");
  base::UDPAddr otherPort = addr("192.0.2.1", 81, "");
  EXPECT_TRUE(sameUDPAddress(&v4, &mapped));
  EXPECT_FALSE(sameUDPAddress(&v4, &otherPort));
  EXPECT_FALSE(sameUDPAddress(&v4, nullptr));
  // Scoped multicast needs a zone (scope 2), global multicast (scope 14) does not.
  base::UDPAddr linkMc1 = addr("ff02::1", 80, "");
  base::UDPAddr linkMc2 = addr("ff02::1", 80, "1");
  base::UDPAddr globalMc1 = addr("ff0e::1", 80, "");
  base::UDPAddr globalMc2 = addr("ff0e::1", 80, "1");
  EXPECT_FALSE(sameUDPAddress(&linkMc1, &linkMc2));
  EXPECT_TRUE(sameUDPAddress(&globalMc1, &globalMc2));
}

}  // namespace
}  // namespace qev::vantik::net::stun
