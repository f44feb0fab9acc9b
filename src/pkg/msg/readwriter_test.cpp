/*
 * Tests both message framings on an in-memory connection that records what is written and serves
 * what a test queues for reading. Most stream tests write through a read-writer, copy the recorded
 * output back to the input and read it again. The frame tests skip the stream and give hand-built
 * payloads to the v2 encode and decode functions, comparing exact error texts. Together they fix
 * the bytes on the wire, the choice of framing and the order in which frame checks are made.
 */
#include "pkg/msg/readwriter.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/crypto/hash.h"
#include "base/crypto/testutil.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/testutil.h"
#include "pkg/msg/types.h"

namespace qev::msg {
namespace {

using base::crypto::HexEncode;
using base::crypto::testutil::FromHex;
using base::crypto::testutil::RecordingConn;

TEST(ReadWriter, EveryRecordRoundTripsInBothFramings) {
  const auto samples = Samples();
  // One sample for each of the 18 entries in the type tables; a shorter list would leave a record
  // untested in both framings.
  ASSERT_EQ(samples.size(), 18u);
  for (std::string_view wire : {"v1", "v2"}) {
    auto conn = std::make_shared<RecordingConn>();
    ReadWriterPtr rw = NewReadWriter(conn, wire);
    for (const auto& m : samples) ASSERT_FALSE(rw->WriteMsg(*m)) << m->Type().name;
    // All messages are written before the first is read, so the reader must find each boundary in
    // one run of bytes.
    conn->in.Data(conn->out.data);
    for (const auto& want : samples) {
      MessagePtr got;
      ASSERT_FALSE(rw->ReadMsg(&got)) << wire << " " << want->Type().name;
      // Descriptors are compared by address: a record type has a single descriptor object.
      EXPECT_EQ(&got->Type(), &want->Type()) << wire;
      EXPECT_EQ(Json(*got), Json(*want)) << wire;
    }
    // Leftover bytes would mean that a reader stopped short of a message's end.
    EXPECT_TRUE(conn->in.Rest().empty());
  }
}

// In v1 the bytes are the letter 'r' (72), a length of 2 in 8 bytes, and "{}" (7b7d): 1 + 8 + 2 =
// 11. In v2 an 8-byte header opens with frame type 16 (0010) and ends with payload length 4; the
// payload is code 7 (0007) and "{}".
TEST(ReadWriter, ReqWorkConnBytes) {
  struct Case {
    std::string_view wire;
    std::string bytes;
    std::vector<size_t> writes;
  } cases[] = {
      {"v1", "7200000000000000027b7d", {11}},      // one write
      {"v2", "001000000000000400077b7d", {8, 4}},  // header, then payload
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<RecordingConn>();
    ASSERT_FALSE(NewReadWriter(conn, c.wire)->WriteMsg(ReqWorkConn()));
    EXPECT_EQ(HexEncode(conn->out.data), c.bytes) << c.wire;
    // Checks the sizes of the separate write calls, which the joined bytes cannot show.
    EXPECT_EQ(conn->out.writes, c.writes) << c.wire;
  }
}

TEST(ReadWriter, NewReadWriterPicksByExactName) {
  auto conn = std::make_shared<RecordingConn>();
  // The temporary returned by NewReadWriter lives until the end of the full expression, so the raw
  // pointer is still valid when it is compared.
  EXPECT_NE(dynamic_cast<V2ReadWriter*>(NewReadWriter(conn, "v2").get()), nullptr);
  for (std::string_view other : {"v1", "V2", "", "v3"}) {
    EXPECT_NE(dynamic_cast<V1ReadWriter*>(NewReadWriter(conn, other).get()), nullptr) << other;
  }
}

// After StartWorkConn the connection carries raw bytes: the message reader must not have taken
// any of them.
TEST(ReadWriter, NoReadAheadBeforeRawBytes) {
  for (std::string_view wire : {"v1", "v2"}) {
    auto raw = std::make_shared<RecordingConn>();
    StartWorkConn start;
    start.ProxyName = "tcp-1";
    ASSERT_FALSE(NewReadWriter(raw, wire)->WriteMsg(start));
    // The raw text directly follows the framed message in the same input, so a reader that took
    // too much would swallow its first bytes.
    raw->in.Data(raw->out.data).Data("GET / HTTP/1.1\r\n");
    auto conn = NewConn(raw, NewReadWriter(raw, wire));
    StartWorkConn got;
    ASSERT_FALSE(conn->ReadMsgInto(got));
    EXPECT_EQ(got.ProxyName, "tcp-1");
    uint8_t buf[64];
    // The buffer is larger than the 16 raw bytes, so both missing and extra bytes would show in
    // the comparison.
    base::IoResult r = conn->Read(buf);
    EXPECT_EQ(base::AsString(std::span(buf, r.n)), "GET / HTTP/1.1\r\n") << wire;
  }
}

// The v1 reader fills the target by JSON member name and does not compare record types. Here a
// NewProxyResp is read into a StartWorkConn: the shared name and error arrive, and SrcAddr, which
// the message does not carry, keeps its earlier value.
TEST(ReadWriter, V1ReadIntoFillsSharedMembersOfAnotherRecord) {
  auto conn = std::make_shared<RecordingConn>();
  NewProxyResp resp;
  resp.ProxyName = "web";
  resp.Error = "port unavailable";
  resp.RemoteAddr = ":80";
  ASSERT_FALSE(WriteMsg(conn->out, resp));
  conn->in.Data(conn->out.data);
  StartWorkConn start;
  start.SrcAddr = "kept";
  ASSERT_FALSE(NewV1ReadWriter(conn)->ReadMsgInto(start));
  EXPECT_EQ(start.ProxyName, "web");
  EXPECT_EQ(start.Error, "port unavailable");
  EXPECT_EQ(start.SrcAddr, "kept");
}

// A record type outside the tables: it has no code.
struct Outside : MessageBase<Outside> {};
const base::json::Record& JsonRecord(const Outside*) {
  // Static, so the returned reference stays valid; the name given here is the one that appears in
  // the error texts below.
  static const base::json::Record r("test.Outside", {});
  return r;
}

// A frame of `type` (a message frame unless given) with the payload `payload_hex`.
proto::wire::Frame MessageFrame(std::string_view payload_hex,
                                uint16_t type = proto::wire::MessageFrame) {
  return {type, 0, FromHex(payload_hex)};
}

// The first four hex digits of a payload are the code: 0013 is 19, the first value past the table,
// and 000c is 12, a Pong, whose body is cut off after the opening brace. The hello frame shows
// that the frame type is judged before the payload is read as a code.
TEST(V2MessageFrames, DecodeFailures) {
  struct Case {
    std::string name;
    proto::wire::Frame frame;
    std::string want;
  } cases[] = {
      {"one byte", MessageFrame("00"), "message frame payload too short"},
      {"code 0", MessageFrame("00007b7d"), "unknown v2 message type 0"},
      {"code 19", MessageFrame("00137b7d"), "unknown v2 message type 19"},
      {"code 20", MessageFrame("00147b7d"), "unknown v2 message type 20"},
      {"hello frame", MessageFrame("7b7d", proto::wire::ServerHelloFrame),
       "unexpected frame type 2, want 16"},
      {"bad json", MessageFrame("000c7b"), "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    MessagePtr m;
    EXPECT_EQ(DecodeV2MessageFrame(c.frame, &m).Text(), c.want) << c.name;
  }
}

// An empty `want` stands for success, as an absent error has empty text. The last payload is code
// 2 followed by {"run_id":"x"}.
TEST(V2MessageFrames, DecodeIntoWantsTheTargetType) {
  struct Case {
    std::string name;
    proto::wire::Frame frame;
    std::string want;
  } cases[] = {
      {"pong for a login reply", MessageFrame("000c7b7d"),
       "unexpected message type msg.Pong, want msg.LoginResp"},
      {"unknown code", MessageFrame("00637b7d"), "unknown v2 message type 99"},
      {"short", MessageFrame(""), "message frame payload too short"},
      {"the right type", MessageFrame("00027b2272756e5f6964223a2278227d"), ""},
  };
  for (const auto& c : cases) {
    LoginResp resp;
    EXPECT_EQ(DecodeV2MessageFrameInto(c.frame, &resp).Text(), c.want) << c.name;
  }
  // Decoded again into a new record, to check the member's value and not just that no error came
  // back.
  LoginResp resp;
  ASSERT_FALSE(DecodeV2MessageFrameInto(MessageFrame("00027b2272756e5f6964223a2278227d"), &resp));
  EXPECT_EQ(resp.RunID, "x");
  // The frame itself is valid here, since a frame error would be reported ahead of the null
  // target.
  EXPECT_EQ(DecodeV2MessageFrameInto(MessageFrame("000c7b7d"), nullptr).Text(),
            "message target must be a pointer");
}

// Covers both directions for a record without a code: encoding fails, and so does decoding into
// it.
TEST(V2MessageFrames, EncodeFailures) {
  proto::wire::Frame frame;
  EXPECT_EQ(EncodeV2MessageFrame(nullptr, &frame).Text(), "nil message");
  Outside outside;
  EXPECT_EQ(EncodeV2MessageFrame(&outside, &frame).Text(), "unknown v2 message type test.Outside");
  // Code 1 is a known one, yet the error names the target: its missing code is found before the
  // two codes are compared.
  EXPECT_EQ(DecodeV2MessageFrameInto(MessageFrame("00017b7d"), &outside).Text(),
            "unknown v2 message type test.Outside");
}

}  // namespace
}  // namespace qev::msg
