#include "pkg/proto/udp/messages.h"

#include <gtest/gtest.h>

#include "base/crypto/testutil.h"
#include "pkg/msg/udp_packet.h"

namespace qev::proto::udp {
namespace {

using namespace msg;

using base::crypto::testutil::RecordingConn;
using Bytes = std::vector<uint8_t>;

struct Wire {
  const char* wire;
  const char* codec;
};
const Wire kWires[] = {{"v1", ""}, {"v2", ""}, {"v2", "binary-v1"}};

WholeMessages::Result Take(WholeMessages& w, std::span<const uint8_t> data,
                           std::vector<std::string>* got, int refuse_at = -1) {
  UDPPacket into;
  return w.Take(data, into, [&] {
    if (static_cast<int>(got->size()) == refuse_at) return false;
    got->push_back(std::string(base::AsString(into.Content)) + "@" + into.RemoteAddr->String());
    return true;
  });
}

std::function<ReadWriterPtr(base::ConnPtr)> Maker(const Wire& w) {
  return [w](base::ConnPtr bytes) {
    return NewUDPPacketReadWriter(std::move(bytes), w.wire, w.codec).rw;
  };
}

// Three packets as the wire's writer frames them, and what each decodes to.
Bytes Framed(const Wire& w, std::vector<std::string>* want) {
  auto out = std::make_shared<RecordingConn>();
  ReadWriterPtr rw = NewUDPPacketReadWriter(out, w.wire, w.codec).rw;
  for (int i = 0; i < 3; ++i) {
    UDPPacket p;
    const std::string text = std::string(static_cast<size_t>(10 + 300 * i), 'a' + i);
    p.Content.assign(text.begin(), text.end());
    p.RemoteAddr = UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 1), 5000 + i, ""});
    EXPECT_FALSE(rw->WriteMsg(p));
    want->push_back(text + "@" + p.RemoteAddr->String());
  }
  return out->out.data;
}

// Split anywhere, the bytes give the same packets: a message not yet whole waits for the rest,
// and the rest goes with it once more has come.
TEST(WholeMessages, AMessageInPartsWaitsForItsRest) {
  for (const Wire& w : kWires) {
    SCOPED_TRACE(std::string(w.wire) + " " + w.codec);
    std::vector<std::string> want;
    const Bytes all = Framed(w, &want);
    for (size_t split = 0; split <= all.size(); split += 7) {
      WholeMessages whole(Maker(w));
      std::vector<std::string> got;
      Bytes buffered(all.begin(), all.begin() + static_cast<ptrdiff_t>(split));
      WholeMessages::Result first = Take(whole, buffered, &got);
      EXPECT_FALSE(first.stopped);
      buffered.erase(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(first.n));
      buffered.insert(buffered.end(), all.begin() + static_cast<ptrdiff_t>(split), all.end());
      WholeMessages::Result rest = Take(whole, buffered, &got);
      EXPECT_FALSE(rest.stopped);
      EXPECT_EQ(first.n + rest.n, all.size()) << "split at " << split;
      EXPECT_EQ(got, want) << "split at " << split;
    }
  }
}

// What the reader must handle stays for it: a message refused by the caller, one that cannot be
// decoded, and a header the read-writer refuses before its body has come.
TEST(WholeMessages, StopsBeforeWhatTheReaderMustRead) {
  for (const Wire& w : kWires) {
    SCOPED_TRACE(std::string(w.wire) + " " + w.codec);
    std::vector<std::string> want;
    const Bytes all = Framed(w, &want);
    WholeMessages whole(Maker(w));
    std::vector<std::string> got;
    WholeMessages::Result refused = Take(whole, all, &got, 1);
    EXPECT_TRUE(refused.stopped);
    EXPECT_EQ(got, std::vector<std::string>{want[0]});
    WholeMessages::Result again =
        Take(whole, std::span(all).subspan(refused.n), &got);  // the reader's turn is over
    EXPECT_FALSE(again.stopped);
    EXPECT_EQ(refused.n + again.n, all.size());
    EXPECT_EQ(got, want);

    const bool v1 = std::string(w.wire) == "v1";
    // A whole message whose body is not a packet.
    const Bytes bad = v1 ? Bytes{'u', 0, 0, 0, 0, 0, 0, 0, 3, 'n', 'o', '!'}
                         : Bytes{0, 16, 0, 0, 0, 0, 0, 3, 0, 19, 9};
    // A length above the reader's limit (10240 for the classic framing, 65536 for frames),
    // refused at once though no body follows.
    const Bytes huge =
        v1 ? Bytes{'u', 0, 0, 0, 0, 0, 0, 0x28, 0x01} : Bytes{0, 16, 0, 0, 0, 1, 0, 1};
    for (const Bytes& b : {bad, huge}) {
      std::vector<std::string> none;
      Bytes data = all;
      data.insert(data.end(), b.begin(), b.end());
      WholeMessages::Result r = Take(whole, data, &none);
      EXPECT_TRUE(r.stopped);
      EXPECT_EQ(r.n, all.size()) << "the messages before it are taken";
      EXPECT_EQ(none, want);
    }
  }
}

// Each packet is read as into a new one: a packet whose JSON leaves out its empty payload (or
// an address) does not keep those of the packet before it.
TEST(WholeMessages, AFieldLeftOutIsEmptyNotThePreviousOne) {
  for (const Wire& w : kWires) {
    SCOPED_TRACE(std::string(w.wire) + " " + w.codec);
    auto out = std::make_shared<RecordingConn>();
    ReadWriterPtr rw = NewUDPPacketReadWriter(out, w.wire, w.codec).rw;
    UDPPacket full;
    full.Content = {'a', 'b', 'c'};
    full.RemoteAddr = UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 1), 53, ""});
    UDPPacket empty;
    empty.RemoteAddr = UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 2), 54, ""});
    ASSERT_FALSE(rw->WriteMsg(full));
    ASSERT_FALSE(rw->WriteMsg(empty));
    WholeMessages whole(Maker(w));
    std::vector<std::string> got;
    WholeMessages::Result r = Take(whole, out->out.data, &got);
    EXPECT_FALSE(r.stopped);
    EXPECT_EQ(got, (std::vector<std::string>{"abc@192.0.2.1:53", "@192.0.2.2:54"}));
  }
}

// Read as records of their own types, a packet and a Ping are told apart: a caller that takes
// only packets leaves the Ping, and what follows it, to the reader.
TEST(WholeMessages, RecordsOfTheirOwnType) {
  for (const Wire& w : kWires) {
    SCOPED_TRACE(std::string(w.wire) + " " + w.codec);
    auto out = std::make_shared<RecordingConn>();
    ReadWriterPtr rw = NewUDPPacketReadWriter(out, w.wire, w.codec).rw;
    UDPPacket p;
    p.Content = {1, 2, 3};
    p.RemoteAddr = UDPAddr(base::IPPort{base::IP::V4(192, 0, 2, 9), 53, ""});
    ASSERT_FALSE(rw->WriteMsg(p));
    const size_t first = out->out.data.size();
    ASSERT_FALSE(rw->WriteMsg(Ping{}));
    ASSERT_FALSE(rw->WriteMsg(p));
    WholeMessages whole(Maker(w));
    std::vector<std::string> types;
    WholeMessages::Result r = whole.Take(out->out.data, [&](const MessagePtr& m) {
      types.emplace_back(m->Type().name);
      return As<UDPPacket>(m.get()) != nullptr;
    });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.n, first);
    EXPECT_EQ(types, (std::vector<std::string>{"UDPPacket", "Ping"}));
  }
}

}  // namespace
}  // namespace qev::proto::udp
