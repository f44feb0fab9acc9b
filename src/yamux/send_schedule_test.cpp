// The send task's order: urgent frames ahead of bulk, bulk in chunks taken in turn, and each
// stream's frames in the order they were queued.
#include "yamux/send_schedule.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "yamux/write_class.h"

namespace qev::yamux {
namespace {

constexpr size_t kChunk = SendSchedule::kChunkBody;
// Writes of at most about one chunk, so that a case shows where each write ends.
constexpr size_t kWriteBytes = kHeaderSize + kChunk;

// One step of a case: a frame queued (type, flags, stream, body size), or one write made.
struct Op {
  bool write = false;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t id = 0;
  size_t size = 0;
  bool urgent = false;  // a data frame of a stream marked urgent, whatever its size
};
Op Data(uint32_t id, size_t size, uint16_t flags = 0) {
  return {false, kTypeData, flags, id, size};
}
Op Urgent(uint32_t id, size_t size) {
  return {false, kTypeData, 0, id, size, true};
}
Op Update(uint32_t id, uint16_t flags = 0) {
  return {false, kTypeWindowUpdate, flags, id, 0};
}
Op Ping() {
  return {false, kTypePing, kFlagSyn, 0, 0};
}
const Op kWrite{true};

// Runs the steps, then writes until the schedule is empty. Returns the frames on the wire as
// "D2/16372" (data, stream, length; "+syn" for the Syn flag), "U4" (window update), "F4" (Fin),
// "P" (ping), with " | " between writes. Checks that each stream's payload arrives whole and in
// the order it was queued, and that every frame is reported finished once, its stream's frames
// in order. Bulk streams take turns of `turn` bytes; of one chunk unless a case says otherwise.
std::string Wire(const std::vector<Op>& ops, size_t turn = kChunk) {
  SendSchedule schedule(turn);
  std::vector<base::Bytes> bodies;  // outlive the frames that point into them
  bodies.reserve(ops.size());
  std::map<uint32_t, base::Bytes> queued, sent;         // payload bytes by stream
  std::map<uint32_t, std::vector<SendFrame*>> pending;  // frames not yet finished, by stream
  std::string wire;
  auto write = [&] {
    std::vector<uint8_t> out;
    std::vector<SendSchedule::Piece> pieces;
    schedule.Next(out, pieces, kWriteBytes);
    EXPECT_FALSE(out.empty());
    if (!wire.empty()) wire += " |";
    for (size_t at = 0; at < out.size();) {
      Header hdr;
      std::copy_n(out.begin() + static_cast<ptrdiff_t>(at), kHeaderSize, hdr.Bytes().begin());
      at += kHeaderSize;
      const uint32_t id = hdr.StreamID();
      std::string text;
      switch (hdr.MsgType()) {
        case kTypeData:
          text = "D" + std::to_string(id) + "/" + std::to_string(hdr.Length());
          sent[id].insert(sent[id].end(), out.begin() + static_cast<ptrdiff_t>(at),
                          out.begin() + static_cast<ptrdiff_t>(at + hdr.Length()));
          at += hdr.Length();
          break;
        case kTypeWindowUpdate:
          text = ((hdr.Flags() & kFlagFin) ? "F" : "U") + std::to_string(id);
          break;
        default:
          text = "P";
      }
      if (hdr.Flags() & kFlagSyn && hdr.MsgType() != kTypePing) text += "+syn";
      wire += " " + text;
    }
    for (const SendSchedule::Piece& piece : pieces) {
      EXPECT_LE(piece.end, out.size());
      if (!piece.last) continue;
      std::vector<SendFrame*>& mine = pending[piece.frame->hdr.StreamID()];
      ASSERT_FALSE(mine.empty());
      EXPECT_EQ(mine.front(), piece.frame.get()) << "a frame finished before an earlier one";
      mine.erase(mine.begin());
    }
  };
  uint8_t fill = 0;
  for (const Op& op : ops) {
    if (op.write) {
      write();
      continue;
    }
    auto frame = std::make_shared<SendFrame>(true);
    frame->hdr.Encode(op.type, op.flags, op.id,
                      op.type == kTypeData ? static_cast<uint32_t>(op.size) : 0);
    base::Bytes& body = bodies.emplace_back(op.size);
    for (uint8_t& b : body) b = fill++;
    if (!body.empty()) queued[op.id].insert(queued[op.id].end(), body.begin(), body.end());
    frame->body = body;
    // Classed as a stream that writes at once would class it (write_class.h): by its size.
    frame->bulk = op.type == kTypeData && op.size > WriteClass::kSmallBody && !op.urgent;
    pending[op.id].push_back(frame.get());
    schedule.Add(frame);
  }
  for (int guard = 0; !schedule.Empty() && guard < 1000; ++guard) write();
  EXPECT_TRUE(schedule.Empty());
  EXPECT_EQ(sent, queued) << "a stream's payload arrived out of order or incomplete";
  for (const auto& [id, left] : pending) EXPECT_TRUE(left.empty()) << "stream " << id;
  return wire.substr(wire.empty() ? 0 : 1);
}

TEST(SendSchedule, OrdersFramesOfDifferentStreams) {
  const size_t bulk = 2 * kChunk + 100;  // three chunks
  const std::string c = std::to_string(kChunk);
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::string wire;
  } cases[] = {
      {"control frames go ahead of bulk queued before them",
       {Data(2, bulk), Data(4, bulk), Update(6), Ping()},
       "U6 P D2/" + c + " | D4/" + c + " | D2/" + c + " | D4/" + c + " | D2/100 D4/100"},
      {"small writes go ahead of bulk, also one queued while bulk goes out",
       {Data(2, bulk), Data(4, bulk), Data(6, 200), kWrite, Data(8, WriteClass::kSmallBody)},
       "D6/200 D2/" + c + " | D8/4096 D4/" + c + " | D2/" + c + " | D4/" + c + " | D2/100 D4/100"},
      {"a write just above the small size is bulk",
       {Data(2, bulk), Data(4, WriteClass::kSmallBody + 1)},
       "D2/" + c + " | D4/4097 D2/" + c + " | D2/100"},
      {"two bulk streams take turns chunk by chunk",
       {Data(2, bulk), Data(4, kChunk + 1)},
       "D2/" + c + " | D4/" + c + " | D2/" + c + " | D4/1 D2/100"},
      {"a bulk frame with nothing beside it goes in chunks too",
       {Data(2, bulk), Update(4), kWrite, Data(6, kChunk)},
       "U4 D2/" + c + " | D2/" + c + " | D6/" + c + " | D2/100"},
      {"a stream's urgent frames wait behind its own bulk, another's do not",
       {Data(2, bulk), Update(2), Data(2, 10), Data(4, bulk), Update(6, kFlagFin)},
       "F6 D2/" + c + " | D4/" + c + " | D2/" + c + " | D4/" + c + " | D2/100 U2 D2/10 D4/100"},
      {"a stream's urgent frames queued before its bulk go first",
       {Update(2), Data(2, bulk), Update(4)},
       "U2 U4 D2/" + c + " | D2/" + c + " | D2/100"},
      {"a stream's bulk frames go out one after the other",
       {Data(2, kChunk + 5), Data(2, kChunk + 6), Data(4, kChunk + 7)},
       "D2/" + c + " | D4/" + c + " | D2/5 D4/7 D2/" + c + " | D2/6"},
      {"the flags of a bulk frame ride on its first chunk only",
       {Data(3, bulk, kFlagSyn), Data(5, bulk)},
       "D3/" + c + "+syn | D5/" + c + " | D3/" + c + " | D5/" + c + " | D3/100 D5/100"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(Wire(tc.ops), tc.wire);
  }
}

TEST(SendSchedule, ABulkStreamKeepsItsTurnForChunksUpToTheTurnBytes) {
  constexpr size_t kTurn = SendSchedule::kTurnBytes;
  const std::string c = std::to_string(kChunk);
  // `count` writes of one full chunk of stream `id` each.
  auto chunks = [&c](uint32_t id, int count) {
    std::string wire;
    const std::string one = "D" + std::to_string(id) + "/" + c + " | ";
    for (int i = 0; i < count; ++i) wire += one;
    return wire;
  };
  const size_t turn_chunks = kTurn / kChunk;  // full chunks in one turn
  const std::string rest = std::to_string(kTurn - turn_chunks * kChunk);
  const int full = static_cast<int>(turn_chunks);
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::string wire;
  } cases[] = {
      {"a turn goes on chunk after chunk until the next would pass its bytes",
       {Data(2, kTurn + 100), Data(4, kTurn + 100)},
       chunks(2, full) + chunks(4, full) + "D2/" + std::to_string(100 + kTurn - full * kChunk) +
           " D4/" + std::to_string(100 + kTurn - full * kChunk)},
      {"a frame of a turn's bytes goes out in one turn",
       {Data(2, kTurn), Data(4, kChunk + 1)},
       chunks(2, full) + "D2/" + rest + " D4/" + c + " | D4/1"},
      {"urgent frames go ahead of each chunk of a turn, and the turn goes on after them",
       {Data(2, kTurn), Data(4, kTurn), kWrite, Update(6), kWrite, Data(8, 10)},
       "D2/" + c + " | U6 D2/" + c + " | D8/10 D2/" + c + " | " + chunks(2, full - 3) + "D2/" +
           rest + " D4/" + c + " | " + chunks(4, full - 1) + "D4/" + rest},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(Wire(tc.ops, kTurn), tc.wire);
  }
}

// Urgent frames that fill every write still let bulk have a chunk once the floor's urgent bytes
// have gone out; the chunk never passes an urgent frame of its own stream.
TEST(SendSchedule, BulkHasAFloorBesideUrgentTraffic) {
  const std::string c = std::to_string(kChunk);
  const std::string u6 = "D6/" + c + " | ";
  std::vector<Op> flood = {Data(2, 2 * kChunk)};
  for (int i = 0; i < 6; ++i) flood.insert(flood.end(), {Urgent(6, kChunk), kWrite});
  std::vector<Op> behind_own;
  for (int i = 0; i < 4; ++i) behind_own.push_back(Urgent(6, kChunk));
  behind_own.insert(behind_own.end(), {Urgent(2, 10), Data(2, kChunk), Data(4, kChunk)});
  struct Case {
    const char* what;
    std::vector<Op> ops;
    std::string wire;
  } cases[] = {
      {"a chunk after the floor's urgent bytes, each time", flood,
       u6 + u6 + u6 + u6 + "D2/" + c + " | " + u6 + "D6/" + c + " | D2/" + c},
      {"the floor's chunk is another stream's when one has urgent frames waiting", behind_own,
       u6 + u6 + u6 + u6 + "D4/" + c + " | D2/10 D2/" + c},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(Wire(tc.ops), tc.wire);
  }
}

TEST(SendSchedule, ABulkBodyKeptByAWriterThatGaveUpGoesOutFromItsCopy) {
  SendSchedule schedule(kChunk);
  base::Bytes mine(kChunk + 10, 'a'), other(kChunk, 'o');
  auto frame = std::make_shared<SendFrame>(true);
  frame->hdr.Encode(kTypeData, 0, 2, static_cast<uint32_t>(mine.size()));
  frame->body = mine;
  frame->bulk = true;
  schedule.Add(frame);
  auto beside = std::make_shared<SendFrame>(true);
  beside->hdr.Encode(kTypeData, 0, 4, static_cast<uint32_t>(other.size()));
  beside->body = other;
  beside->bulk = true;
  schedule.Add(beside);
  std::vector<uint8_t> out;
  std::vector<SendSchedule::Piece> pieces;
  auto next = [&] {
    out.clear();
    pieces.clear();
    schedule.Next(out, pieces, kWriteBytes);
  };
  next();
  ASSERT_EQ(out.size(), kHeaderSize + kChunk);
  // The writer stops waiting: the rest is copied, and its own buffer may change at once.
  frame->KeepBody();
  std::fill(mine.begin(), mine.end(), 'b');
  next();  // the other stream's turn
  next();
  ASSERT_EQ(out.size(), kHeaderSize + 10);
  EXPECT_EQ(base::AsString(std::span(out).subspan(kHeaderSize)), std::string(10, 'a'));
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_TRUE(pieces[0].last);
  EXPECT_TRUE(schedule.Empty());
}

// The bound on bulk bytes of one write: urgent frames go whatever it is, bulk chunks while they
// come to less than it, so a chunk that begins under it goes whole.
TEST(SendSchedule, BulkRoomBoundsOnlyBulk) {
  const size_t bulk = kChunk + 5;  // two chunks each, as two streams wait together
  struct Case {
    const char* what;
    uint64_t room;
    size_t written;  // body bytes of the write
    bool bulk_left;
  } cases[] = {
      {"no room: only the urgent frame", 0, 10, true},
      {"room for less than a chunk: one chunk", 100, 10 + kChunk, true},
      {"room for a chunk and a byte: the next chunk too", kChunk + kHeaderSize + 1, 10 + kChunk + 5,
       true},
      {"room for all", UINT64_MAX, 10 + 2 * bulk, false},
  };
  for (const Case& c : cases) {
    SendSchedule schedule(4 * kChunk);
    base::Bytes body2(bulk, 1), body6(bulk, 3), small(10, 2);
    for (auto [id, body, is_bulk] : {std::tuple{2u, &body2, true}, std::tuple{6u, &body6, true},
                                     std::tuple{4u, &small, false}}) {
      auto frame = std::make_shared<SendFrame>(true);
      frame->hdr.Encode(kTypeData, 0, id, static_cast<uint32_t>(body->size()));
      frame->body = *body;
      frame->bulk = is_bulk;
      schedule.Add(frame);
    }
    std::vector<uint8_t> out;
    std::vector<SendSchedule::Piece> pieces;
    schedule.Next(out, pieces, 4 * kWriteBytes, c.room);
    EXPECT_EQ(out.size() - pieces.size() * kHeaderSize, c.written) << c.what;
    EXPECT_EQ(schedule.BulkWaiting(), c.bulk_left) << c.what;
  }
}
}  // namespace
}  // namespace qev::yamux
