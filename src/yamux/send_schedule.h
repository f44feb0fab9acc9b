// The order in which the send task puts queued frames on the connection (internal to the
// module).
//
// Frames of different streams may go out in any order; the frames of one stream go out in the
// order they were queued. Within that rule:
//  - urgent frames go first, in the order they were queued: every frame that is not bulk
//    (send_frame.h, write_class.h): frames without a body (window updates, opens, accepts,
//    half-closes, resets, pings, go-aways), the frames of streams marked urgent (the datagrams of
//    UDP work connections) and the small frames of streams that write slowly (requests, replies,
//    game traffic);
//  - bulk frames go out in chunks of at most the schedule's chunk body (kChunkBody, or
//    kBlockingChunkBody on a connection without a send probe), each a data frame of its own, the
//    bulk streams taking turns (round robin) of up to kTurnBytes each, and only while no urgent
//    frame waits, within the bulk room the caller gives (the session gives one chunk's worth
//    where writes wait for the connection). So streams that move bulk at once share the
//    connection evenly, and an urgent frame waits behind at most the write being made;
//  - bulk has a floor: once four chunks' worth of urgent frames have gone out while bulk waited
//    and no bulk chunk went, one chunk goes ahead of the urgent frames left and past the bulk
//    room, so that urgent traffic at the link's rate slows bulk to at least a fifth of the bytes
//    rather than stopping it (a stopped writer would fail its write time-out and end its copy).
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
  // The largest body of one bulk chunk: with its header, four TLS records' worth of bytes.
  // Smaller chunks cost the receiver a frame each (a quarter of the rate of 64 streams that
  // write 256 KiB at a time, with 16 KiB chunks), and make no difference to the tunnel, whose
  // copies write 16 KiB at a time.
  static constexpr size_t kChunkBody = 65536 - kHeaderSize;
  // The largest body of one bulk chunk where writes wait once the connection is full and no
  // probe says how full it is (a KCP session's window, a socket buffer): the chunk being taken
  // is what an urgent frame waits for, so it is one TLS record's worth (the tunnel's copies
  // write 16 KiB at a time, one chunk each).
  static constexpr size_t kBlockingChunkBody = 16 * 1024;
  // The most body bytes of one bulk stream's turn: its chunks go one after the other until the
  // next would take the turn past this (or its frame is out). Urgent frames still go ahead of
  // each chunk. A turn of several chunks costs the receiving reader one wake-up, where chunks of
  // streams in turn cost it one each (a third more switches and time for 64 streams that write
  // 256 KiB at a time, with one-chunk turns).
  static constexpr size_t kTurnBytes = 256 * 1024;
  // The urgent chunks' worth of bytes that may go out while bulk waits before the floor sends a
  // bulk chunk: bulk keeps a fifth of the connection.
  static constexpr size_t kFloorUrgentChunks = 4;

  // A piece of the next write: the bytes of `frame` up to offset `end` of the write; `last` when
  // they finish the frame.
  struct Piece {
    SendFramePtr frame;
    size_t end = 0;
    bool last = false;
  };

  // `turn_bytes` (at least `chunk_body`) bounds a bulk stream's turn; tests use one chunk.
  explicit SendSchedule(size_t turn_bytes = kTurnBytes, size_t chunk_body = kChunkBody)
      : turn_bytes_(turn_bytes), chunk_body_(chunk_body) {}
  SendSchedule(const SendSchedule&) = delete;
  SendSchedule& operator=(const SendSchedule&) = delete;

  // Takes a frame from the queue; its class is its `bulk`, set by its writer. A bulk frame
  // without a body is urgent.
  void Add(SendFramePtr frame);
  bool Empty() const { return size_ == 0; }
  // The frames taken and not yet written whole.
  size_t Size() const { return size_; }

  size_t ChunkBody() const { return chunk_body_; }
  // Whether a bulk frame waits.
  bool BulkWaiting() const { return !turns_.empty(); }

  // Appends the bytes of the next write to `out` and a piece for each frame in it to `pieces`,
  // while `out` holds fewer than `max_bytes`: the floor's chunk when it is due, the urgent
  // frames waiting, then, when none is left, chunks of the bulk streams in turn while they come
  // to fewer than `bulk_room` bytes (the last one may pass it). Frames written whole leave the
  // schedule.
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

  void PushUrgent(SendFramePtr frame);
  void AppendWhole(SendFramePtr frame, std::vector<uint8_t>& out, std::vector<Piece>& pieces);
  void AppendChunk(uint32_t id, std::vector<uint8_t>& out, std::vector<Piece>& pieces);
  // The floor's chunk: of the first stream in turn that has no urgent frame waiting ahead of it.
  void AppendFloorChunk(std::vector<uint8_t>& out, std::vector<Piece>& pieces);

  std::deque<SendFramePtr> urgent_;                    // urgent frames no bulk frame holds back
  std::unordered_map<uint32_t, size_t> urgent_count_;  // of urgent_, by stream id
  std::unordered_map<uint32_t, Held> held_;            // by stream id
  std::deque<uint32_t> turns_;                         // the streams of held_, in the order served
  size_t size_ = 0;
  // Urgent bytes written while bulk waited, since the last bulk chunk.
  size_t urgent_since_bulk_ = 0;
  const size_t turn_bytes_;
  const size_t chunk_body_;
};

}  // namespace qev::yamux
