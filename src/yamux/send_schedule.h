// The order in which the send task puts queued frames on the connection (internal to the
// module).
//
// Frames of different streams may go out in any order; the frames of one stream go out in the
// order they were queued. Within that rule:
//  - urgent frames go first, in the order they were queued: every frame without a body (window
//    updates, opens, accepts, half-closes, resets, pings, go-aways) and every data frame of at
//    most kSmallBody bytes (requests, replies, the datagrams of UDP work connections, game
//    traffic);
//  - larger data frames are bulk, and go out only while no urgent frame waits. A bulk frame that
//    has nothing waiting beside it when it begins goes out whole; otherwise it goes out in chunks
//    of at most kChunkBody bytes, each a data frame of its own, the bulk streams taking turns
//    (round robin) of up to kTurnBytes each. So streams that move bulk at once share the
//    connection evenly, and a game frame waits behind at most one chunk of theirs, or the one
//    frame that began alone (the tunnel's copies write at most a chunk at a time, so their
//    frames are never larger).
// A frame queued behind a bulk frame of its own stream waits until that frame is out, whatever
// its class.
//
// A frame's body stays its writer's until the frame is written whole (send_frame.h): each chunk
// is copied out under the frame's lock, and what is left stays in `body`.
//
// Thread-safety: none; the send task alone uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "yamux/send_frame.h"

namespace qev::yamux {

class SendSchedule {
 public:
  // A data frame with a body of at most this many bytes is urgent.
  static constexpr size_t kSmallBody = 4096;
  // The largest body of one bulk chunk: with its header, four TLS records' worth of bytes.
  // Smaller chunks cost the receiver a frame each (a quarter of the rate of 64 streams that
  // write 256 KiB at a time, with 16 KiB chunks), and make no difference to the tunnel, whose
  // copies write 16 KiB at a time.
  static constexpr size_t kChunkBody = 65536 - kHeaderSize;
  // The most body bytes of one bulk stream's turn: its chunks go one after the other until the
  // next would take the turn past this (or its frame is out). Urgent frames still go ahead of
  // each chunk. A turn of several chunks costs the receiving reader one wake-up, where chunks of
  // streams in turn cost it one each (a third more switches and time for 64 streams that write
  // 256 KiB at a time, with one-chunk turns).
  static constexpr size_t kTurnBytes = 256 * 1024;

  // A piece of the next write: the bytes of `frame` up to offset `end` of the write; `last` when
  // they finish the frame.
  struct Piece {
    SendFramePtr frame;
    size_t end = 0;
    bool last = false;
  };

  // `turn_bytes` (at least kChunkBody) bounds a bulk stream's turn; tests use one chunk.
  explicit SendSchedule(size_t turn_bytes = kTurnBytes) : turn_bytes_(turn_bytes) {}
  SendSchedule(const SendSchedule&) = delete;
  SendSchedule& operator=(const SendSchedule&) = delete;

  // Whether a frame (its header and body set by its writer) is bulk.
  static bool IsBulk(const SendFrame& frame) {
    return !frame.urgent && frame.hdr.MsgType() == kTypeData && frame.body.size() > kSmallBody;
  }

  // Takes a frame from the queue; `bulk` is IsBulk of it, judged by its writer when it queued it.
  void Add(SendFramePtr frame, bool bulk);
  bool Empty() const { return size_ == 0; }
  // The frames taken and not yet written whole.
  size_t Size() const { return size_; }

  // Whether a bulk frame waits.
  bool BulkWaiting() const { return !turns_.empty(); }

  // Appends the bytes of the next write to `out` and a piece for each frame in it to `pieces`,
  // while `out` holds fewer than `max_bytes`: the urgent frames waiting, then, when none is left,
  // chunks of the bulk streams in turn while they come to fewer than `bulk_room` bytes (the
  // last one may pass it). Frames written whole leave the schedule.
  void Next(std::vector<uint8_t>& out, std::vector<Piece>& pieces, size_t max_bytes,
            uint64_t bulk_room = UINT64_MAX);

 private:
  struct Queued {
    SendFramePtr frame;
    bool bulk = false;
  };
  // A stream whose first frame waiting is bulk, and the frames it queued behind it.
  struct Held {
    std::deque<Queued> frames;
    bool started = false;  // the first frame's first chunk is out (later chunks carry no flags)
    size_t turn = 0;       // the body bytes out in the stream's current turn
  };

  void AppendWhole(SendFramePtr frame, std::vector<uint8_t>& out, std::vector<Piece>& pieces);
  void AppendChunk(uint32_t id, std::vector<uint8_t>& out, std::vector<Piece>& pieces);

  std::deque<SendFramePtr> urgent_;          // urgent frames no bulk frame holds back
  std::unordered_map<uint32_t, Held> held_;  // by stream id
  std::deque<uint32_t> turns_;               // the streams of held_, in the order served
  size_t size_ = 0;
  const size_t turn_bytes_;
};

}  // namespace qev::yamux
