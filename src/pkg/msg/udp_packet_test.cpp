/*
 * Checks the compact UDP packet body byte by byte, then the read-writer that frames it, then the
 * choice of read-writer. The codec tests compare against hand-written hex and exact error texts,
 * so a change of layout, of the order of checks or of wording shows up here. The read-writer tests
 * run on a RecordingConn, which supplies queued input and keeps what was written. Small helpers
 * build packets and reduce a call to its error text, which lets most tests be tables of cases.
 */
#include "pkg/msg/udp_packet.h"

#include <gtest/gtest.h>

#include "base/crypto/testutil.h"

namespace qev::msg {
namespace {

using base::crypto::testutil::FromHex;
using base::crypto::testutil::RecordingConn;
using Bytes = std::vector<uint8_t>;

// `ip` must be a valid literal, because the parse result is dereferenced unchecked. The port and
// zone are taken as they are, so that invalid addresses can be built as well.
UDPAddr Addr(std::string_view ip, int port, std::string zone = "") {
  UDPAddr a;
  a.ip = *base::ParseIP(ip);
  a.port = port;
  a.zone = std::move(zone);
  return a;
}

// Checks nothing, so the failure tests can leave out the remote address or exceed the payload
// limit.
UDPPacket Packet(std::string_view content, std::optional<UDPAddr> local,
                 std::optional<UDPAddr> remote) {
  UDPPacket p;
  p.Content.assign(content.begin(), content.end());
  p.LocalAddr = std::move(local);
  p.RemoteAddr = std::move(remote);
  return p;
}

std::string EncodeErr(const UDPPacket& p) {
  Bytes body;
  return EncodeUDPPacketBinary(&p, &body).Text();
}

std::string DecodeErr(const Bytes& body) {
  std::shared_ptr<UDPPacket> p;
  return DecodeUDPPacketBinary(body, &p).Text();
}

TEST(UDPPacketBinary, GoldenBodies) {
  struct Case {
    const char* name;
    UDPPacket packet;
    const char* hex;
  };
  const Case cases[] = {
      {"remote only", Packet("abc", std::nullopt, Addr("192.0.2.1", 53)),
       "02 04 C0000201 0035 00 0003 616263"},
      {"local with zone", Packet("hi", Addr("fe80::1", 443, "eth0"), Addr("192.0.2.9", 7)),
       "03 06 FE800000000000000000000000000001 01BB 04 65746830 04 C0000209 0007 00 0002 6869"},
      {"mapped addresses as family 4",
       Packet("", Addr("::ffff:192.0.2.1", 1), Addr("::ffff:192.0.2.1", 2)),
       "03 04 C0000201 0001 00 04 C0000201 0002 00 0000"},
  };
  for (const Case& c : cases) {
    Bytes body;
    // ASSERT rather than EXPECT, since the lines below use the result of this call.
    ASSERT_FALSE(EncodeUDPPacketBinary(&c.packet, &body)) << c.name;
    EXPECT_EQ(body, FromHex(c.hex)) << c.name;
    std::shared_ptr<UDPPacket> back;
    ASSERT_FALSE(DecodeUDPPacketBinary(body, &back)) << c.name;
    EXPECT_EQ(back->Content, c.packet.Content) << c.name;
    ASSERT_TRUE(back->RemoteAddr);
    // Compared as text because a mapped address goes in with 16 bytes and comes back with 4.
    EXPECT_EQ(back->RemoteAddr->String(), c.packet.RemoteAddr->String()) << c.name;
    EXPECT_EQ(back->LocalAddr.has_value(), c.packet.LocalAddr.has_value()) << c.name;
  }
  // The table cannot tell the two IP lengths apart by text, so the sizes are checked here on
  // bodies of both families.
  std::shared_ptr<UDPPacket> mapped;
  ASSERT_FALSE(DecodeUDPPacketBinary(FromHex("02 04 C0000201 0002 00 0000"), &mapped));
  EXPECT_EQ(mapped->RemoteAddr->ip.size(), 4u) << "family 4 decodes as a 4-byte IP";
  EXPECT_TRUE(mapped->Content.empty());
  ASSERT_FALSE(DecodeUDPPacketBinary(FromHex("02 06 00000000000000000000FFFFC0000201 0002 00 0000"),
                                     &mapped));
  EXPECT_EQ(mapped->RemoteAddr->ip.size(), 16u) << "family 6 stays 16 bytes";
}

// Covers the refusals of the encoder and, at the end, the largest payload it accepts.
TEST(UDPPacketBinary, EncodingFailures) {
  UDPAddr bad_port = Addr("192.0.2.1", 70000);
  UDPAddr v4_zone = Addr("192.0.2.1", 1, "eth0");
  UDPAddr no_ip;
  UDPAddr long_zone = Addr("fe80::1", 1, std::string(256, 'z'));
  // The byte FF never occurs in valid UTF-8.
  UDPAddr bad_zone = Addr("fe80::1", 1, "\xff");
  // The longest zone allowed, so the frame limit case gets past the zone check. Each such address
  // takes 20 + 255 = 275 bytes, and 1 + 275 + 275 + 2 + 65507 plus the code's 2 gives 66062.
  UDPAddr v6_255 = Addr("fe80::1", 1, std::string(255, 'z'));
  std::string max(kMaxUDPPayload, 'x');
  struct Case {
    const char* name;
    UDPPacket packet;
    const char* want;
  };
  const Case cases[] = {
      {"no remote", Packet("a", Addr("192.0.2.1", 1), std::nullopt),
       "UDP packet missing remote address"},
      {"payload over the limit", Packet(max + "x", std::nullopt, Addr("192.0.2.1", 1)),
       "UDP payload length 65508 exceeds limit 65507"},
      {"local port", Packet("a", bad_port, Addr("192.0.2.1", 1)),
       "local address: port out of range: 70000"},
      {"remote zone on IPv4", Packet("a", std::nullopt, v4_zone),
       "remote address: IPv4 zone is forbidden"},
      {"remote without IP", Packet("a", std::nullopt, no_ip), "remote address: invalid IP"},
      {"zone too long", Packet("a", std::nullopt, long_zone),
       "remote address: zone exceeds 255 bytes"},
      {"zone not UTF-8", Packet("a", bad_zone, Addr("192.0.2.1", 1)),
       "local address: zone is not valid UTF-8"},
      {"frame limit", Packet(max, v6_255, v6_255),
       "v2 frame payload length 66062 exceeds limit 65536"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeErr(c.packet), c.want) << c.name;
  // A null output is fine in this call because the packet is checked first and the function
  // returns before using it.
  EXPECT_EQ(EncodeUDPPacketBinary(nullptr, nullptr).Text(), "nil UDP packet");
  Bytes body;
  UDPPacket largest = Packet(max, std::nullopt, Addr("192.0.2.1", 1));
  ASSERT_FALSE(EncodeUDPPacketBinary(&largest, &body));
  // The 11 bytes are the flags, an 8-byte IPv4 address and the 2-byte payload length. With the
  // message code the frame payload is 65520, under the limit of 65536.
  EXPECT_EQ(body.size(), kMaxUDPPayload + 11);
}

// Each body passes the checks that come before the one it is meant to fail, so the order of the
// decoder's checks matters. The 65535 zero bytes also lack the remote flag, but the size is judged
// first. FFE4 is 65508, one over the payload limit, and is refused although no payload follows.
TEST(UDPPacketBinary, DecodingFailures) {
  struct Case {
    const char* name;
    Bytes body;
    const char* want;
  };
  const Case cases[] = {
      {"too short", FromHex("02 04"), "UDP packet body too short: 2"},
      {"over the frame limit", Bytes(65535, 0),
       "v2 frame payload length 65537 exceeds limit 65536"},
      {"reserved flags", FromHex("06 04 C0000201 0035 00 0000"),
       "reserved UDP packet flags set: 0x06"},
      {"no remote flag", FromHex("01 04 C0000201 0035 00 0000"),
       "UDP packet missing remote address"},
      {"unknown family", FromHex("02 05 C0000201 0035 00 0000"),
       "remote address: unknown address family 5"},
      {"truncated address", FromHex("02 06 C0000201 0035 00"), "remote address: truncated address"},
      {"truncated zone", FromHex("02 06 FE800000000000000000000000000001 0035 05 6574"),
       "remote address: truncated zone"},
      {"IPv4 zone", FromHex("02 04 C0000201 0035 01 65 0000"),
       "remote address: IPv4 zone is forbidden"},
      {"zone not UTF-8", FromHex("03 06 FE800000000000000000000000000001 0035 01 FF"),
       "local address: zone is not valid UTF-8"},
      {"mapped local with zone",
       FromHex("03 06 00000000000000000000FFFF00000001 01BB 04 65746830 04 C0000209 0007 00 0000"),
       "local address: IPv4 zone is forbidden"},
      {"mapped remote with zone", FromHex("02 06 00000000000000000000FFFFC0000201 0035 01 65 0000"),
       "remote address: IPv4 zone is forbidden"},
      {"no remote after local", FromHex("03 04 C0000201 0035 00"),
       "remote address: truncated address family"},
      {"truncated length", FromHex("02 04 C0000201 0035 00 00"), "truncated UDP payload length"},
      {"length over the limit", FromHex("02 04 C0000201 0035 00 FFE4"),
       "UDP payload length 65508 exceeds limit 65507"},
      {"truncated payload", FromHex("02 04 C0000201 0035 00 0003 6162"),
       "truncated UDP payload: have 2 want 3"},
      {"trailing byte", FromHex("02 04 C0000201 0035 00 0003 616263 64"),
       "trailing UDP packet bytes: 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeErr(c.body), c.want) << c.name;
}

// Every body that decodes encodes again, to itself or to the form the encoder writes for the same
// packet, and that form decodes to the same packet.
TEST(UDPPacketBinary, DecodedBodiesEncodeAgain) {
  // The last case has a single FF byte before the final four bytes where a mapped address has two,
  // so it is ordinary IPv6 and may keep its zone. The first case shrinks, as both of its mapped
  // addresses are rewritten from 16 bytes to 4.
  const struct {
    const char* name;
    const char* body;
    const char* again;  // nullptr: the body itself
  } cases[] = {
      {"mapped under family 6 becomes family 4",
       "03 06 00000000000000000000FFFF00000001 01BB 00 06 00000000000000000000FFFFC0000209 0007 00 "
       "0001 68",
       "03 04 00000001 01BB 00 04 C0000209 0007 00 0001 68"},
      {"IPv6 with a zone", "02 06 FE800000000000000000000000000001 0035 04 65746830 0000", nullptr},
      {"IPv6 unspecified, port 0", "02 06 00000000000000000000000000000000 0000 00 0000", nullptr},
      {"almost mapped IPv6 keeps its zone",
       "02 06 0000000000000000000000FFC0000201 0035 01 65 0000", nullptr},
  };
  for (const auto& c : cases) {
    std::shared_ptr<UDPPacket> p, back;
    ASSERT_FALSE(DecodeUDPPacketBinary(FromHex(c.body), &p)) << c.name;
    Bytes body;
    ASSERT_FALSE(EncodeUDPPacketBinary(p.get(), &body)) << c.name;
    // Pins the exact bytes, not just equal packets, so the encoder has one form for each of these
    // packets.
    EXPECT_EQ(body, FromHex(c.again ? c.again : c.body)) << c.name;
    ASSERT_FALSE(DecodeUDPPacketBinary(body, &back)) << c.name;
    EXPECT_EQ(back->Content, p->Content) << c.name;
    EXPECT_EQ(back->RemoteAddr->String(), p->RemoteAddr->String()) << c.name;
    EXPECT_EQ(back->LocalAddr.has_value(), p->LocalAddr.has_value()) << c.name;
    // Presence was compared above, but an EXPECT does not stop the test; the fatal decode check
    // and this condition guard the reads that follow.
    if (p->LocalAddr) {
      EXPECT_EQ(back->LocalAddr->String(), p->LocalAddr->String()) << c.name;
    }
  }
}

// The frame of a message as the JSON read-writer writes it.
Bytes JSONFrame(const Message& m) {
  // Taking the expected bytes from the JSON read-writer keeps these tests independent of the JSON
  // text itself.
  auto conn = std::make_shared<RecordingConn>();
  EXPECT_FALSE(NewV2ReadWriter(conn)->WriteMsg(m));
  return conn->out.data;
}

// The expected frame starts with type 0010 (16), flags 0000 and length 00000010 (16): 2 bytes for
// the code 0013 and 14 for the body.
TEST(V2BinaryUDPPacketReadWriter, PacketsInTheCompactFormOthersAsJSON) {
  auto conn = std::make_shared<RecordingConn>();
  auto rw = NewV2BinaryUDPPacketReadWriter(conn);
  ASSERT_FALSE(rw->WriteMsg(Packet("abc", std::nullopt, Addr("192.0.2.1", 53))));
  EXPECT_EQ(conn->out.data, FromHex("0010 0000 00000010 0013 02 04 C0000201 0035 00 0003 616263"));
  EXPECT_EQ(conn->out.writes.size(), 2u) << "header and payload";
  Ping ping;
  ping.Timestamp = 5;
  // Cleared so that the next comparison sees one frame alone.
  conn->out.data.clear();
  ASSERT_FALSE(rw->WriteMsg(ping));
  EXPECT_EQ(conn->out.data, JSONFrame(ping));
  conn->out.data.clear();
  // The packet has no remote address, so it fails in the encoder, before the connection is used.
  EXPECT_TRUE(rw->WriteMsg(Packet("x", std::nullopt, std::nullopt)));
  EXPECT_TRUE(conn->out.data.empty()) << "a failed encoding writes nothing";
}

// Four frames wait on one connection and are read in order. A refused frame has already been
// consumed whole, so the read after the JSON packet's error starts cleanly at the next header.
TEST(V2BinaryUDPPacketReadWriter, Reading) {
  UDPPacket json_packet = Packet("abc", std::nullopt, Addr("192.0.2.1", 53));
  Ping ping;
  auto conn = std::make_shared<RecordingConn>();
  conn->in.Data(FromHex("0010 0000 00000010 0013 02 04 C0000201 0035 00 0003 616263"))
      .Data(JSONFrame(ping))
      .Data(JSONFrame(json_packet))
      .Data(FromHex("0010 0000 00000004 0013 0600"));
  auto rw = NewV2BinaryUDPPacketReadWriter(conn);
  MessagePtr m;
  ASSERT_FALSE(rw->ReadMsg(&m));
  const UDPPacket* p = As<UDPPacket>(m.get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(base::AsString(p->Content), "abc");
  ASSERT_FALSE(rw->ReadMsg(&m));
  EXPECT_NE(As<Ping>(m.get()), nullptr) << "other records still travel as JSON";
  EXPECT_EQ(rw->ReadMsg(&m).Text(), "received JSON UDP packet after binary codec negotiation");
  // The last frame holds the code and two body bytes, 06 00. The length check comes before the
  // flags check, so the reserved bit in 06 is not what gets reported.
  EXPECT_EQ(rw->ReadMsg(&m).Text(), "UDP packet body too short: 2");
}

// With a UDPPacket as target, a frame of any other kind is an error. The Ping code 000B (11) is
// therefore refused here, while ReadMsg above returns a Ping.
TEST(V2BinaryUDPPacketReadWriter, ReadIntoAPacket) {
  const struct {
    const char* frame;
    const char* want;
  } failures[] = {
      {"0002 0000 00000002 7B7D", "unexpected frame type 2, want 16"},
      {"0010 0000 00000001 00", "message frame payload too short"},
      {"0010 0000 00000004 000D 7B7D", "received JSON UDP packet after binary codec negotiation"},
      {"0010 0000 00000004 000B 7B7D", "unexpected message type 11, want 19"},
      {"0010 0000 00000004 0013 0204", "UDP packet body too short: 2"},
  };
  // One target serves all the failing frames, so a partial write by any of them would show in the
  // checks of its content.
  UDPPacket target = Packet("keep", std::nullopt, Addr("192.0.2.7", 9));
  for (const auto& f : failures) {
    // A fresh connection per case keeps a failed read from affecting the next one.
    auto conn = std::make_shared<RecordingConn>();
    conn->in.Data(FromHex(f.frame));
    EXPECT_EQ(NewV2BinaryUDPPacketReadWriter(conn)->ReadMsgInto(target).Text(), f.want);
    EXPECT_EQ(base::AsString(target.Content), "keep") << "the target is unchanged on failure";
  }
  auto conn = std::make_shared<RecordingConn>();
  conn->in.Data(FromHex("0010 0000 00000010 0013 02 04 C0000201 0035 00 0003 616263"));
  ASSERT_FALSE(NewV2BinaryUDPPacketReadWriter(conn)->ReadMsgInto(target));
  EXPECT_EQ(base::AsString(target.Content), "abc");
  EXPECT_EQ(target.RemoteAddr->String(), "192.0.2.1:53");
  EXPECT_FALSE(target.LocalAddr);
}

// Checks just the kind of read-writer or the error text; nothing is read or written, so one
// connection can serve all cases.
TEST(NewUDPPacketReadWriter, ChoiceByWireAndCodec) {
  auto conn = std::make_shared<RecordingConn>();
  const struct {
    const char* wire;
    const char* codec;
    const char* kind;  // or the error text
  } cases[] = {
      {"", "", "v1"},
      {"v1", "", "v1"},
      {"v1", "binary-v1", "UDP packet codec \"binary-v1\" requires wire protocol v2"},
      {"", "x", "UDP packet codec \"x\" requires wire protocol v2"},
      {"v2", "", "v2"},
      {"v2", "binary-v1", "binary"},
      {"v2", "binary-v2", "unsupported UDP packet codec \"binary-v2\""},
      {"v3", "", "unsupported wire protocol \"v3\""},
  };
  for (const auto& c : cases) {
    ReadWriterResult r = NewUDPPacketReadWriter(conn, c.wire, c.codec);
    // The error is looked at first, since `rw` is null when there is one. A read-writer of some
    // other class, or a null one without an error, yields "?", which matches no case.
    std::string kind = r.err                                                    ? r.err.Text()
                       : dynamic_cast<V1ReadWriter*>(r.rw.get())                ? "v1"
                       : dynamic_cast<V2ReadWriter*>(r.rw.get())                ? "v2"
                       : dynamic_cast<V2BinaryUDPPacketReadWriter*>(r.rw.get()) ? "binary"
                                                                                : "?";
    EXPECT_EQ(kind, c.kind) << c.wire << " " << c.codec;
  }
}

}  // namespace
}  // namespace qev::msg
