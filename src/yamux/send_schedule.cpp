#include "yamux/send_schedule.h"

#include <algorithm>
#include <utility>

#include "base/mutex.h"

namespace qev::yamux {

void SendSchedule::Add(SendFramePtr frame) {
  ++size_;
  const uint32_t id = frame->hdr.StreamID();
  const bool bulk = frame->bulk && !frame->body.empty();
  if (auto it = held_.find(id); it != held_.end()) {
    it->second.frames.push_back({std::move(frame), bulk});
    return;
  }
  if (!bulk) {
    PushUrgent(std::move(frame));
    return;
  }
  held_[id].frames.push_back({std::move(frame), true});
  turns_.push_back(id);
}

void SendSchedule::PushUrgent(SendFramePtr frame) {
  ++urgent_count_[frame->hdr.StreamID()];
  urgent_.push_back(std::move(frame));
}

void SendSchedule::Next(std::vector<uint8_t>& out, std::vector<Piece>& pieces, size_t max_bytes,
                        uint64_t bulk_room) {
  if (!turns_.empty() && urgent_since_bulk_ >= kFloorUrgentChunks * chunk_body_)
    AppendFloorChunk(out, pieces);
  uint64_t bulk = 0;
  for (;;) {
    while (!urgent_.empty() && out.size() < max_bytes) {
      SendFramePtr frame = std::move(urgent_.front());
      urgent_.pop_front();
      const size_t before = out.size();
      AppendWhole(std::move(frame), out, pieces);
      if (!turns_.empty()) urgent_since_bulk_ += out.size() - before;
    }
    // A bulk chunk goes only behind every urgent frame: one of them may be its own stream's.
    // One that finishes its frame may let its stream's urgent frames go, which go next.
    if (!urgent_.empty() || turns_.empty() || out.size() >= max_bytes || bulk >= bulk_room) {
      return;
    }
    const uint32_t id = turns_.front();
    turns_.pop_front();
    const size_t before = out.size();
    AppendChunk(id, out, pieces);
    bulk += out.size() - before;
  }
}

void SendSchedule::AppendFloorChunk(std::vector<uint8_t>& out, std::vector<Piece>& pieces) {
  // An urgent frame of a bulk stream was queued before its bulk frame, which must not pass it.
  const auto it = std::find_if(turns_.begin(), turns_.end(),
                               [this](uint32_t id) { return !urgent_count_.contains(id); });
  if (it == turns_.end()) return;
  const uint32_t id = *it;
  turns_.erase(it);
  AppendChunk(id, out, pieces);
}

void SendSchedule::AppendWhole(SendFramePtr frame, std::vector<uint8_t>& out,
                               std::vector<Piece>& pieces) {
  if (auto it = urgent_count_.find(frame->hdr.StreamID()); it != urgent_count_.end()) {
    if (--it->second == 0) urgent_count_.erase(it);
  }
  const auto hdr = frame->hdr.Bytes();
  out.insert(out.end(), hdr.begin(), hdr.end());
  {
    base::MutexLock body(frame->mu);
    out.insert(out.end(), frame->body.begin(), frame->body.end());
    frame->body = {};
  }
  --size_;
  pieces.push_back({std::move(frame), out.size(), true});
}

void SendSchedule::AppendChunk(uint32_t id, std::vector<uint8_t>& out, std::vector<Piece>& pieces) {
  urgent_since_bulk_ = 0;
  Held& held = held_.at(id);
  const SendFramePtr& frame = held.frames.front().frame;
  Header chunk_hdr;
  bool last = false;
  size_t n = 0;
  size_t next = 0;  // the body of the frame's next chunk
  {
    base::MutexLock body(frame->mu);
    n = std::min(frame->body.size(), chunk_body_);
    last = n == frame->body.size();
    // Each chunk is a data frame of its own; the stream's flags ride on the first.
    chunk_hdr.Encode(kTypeData, held.started ? 0 : frame->hdr.Flags(), id,
                     static_cast<uint32_t>(n));
    out.insert(out.end(), chunk_hdr.Bytes().begin(), chunk_hdr.Bytes().end());
    out.insert(out.end(), frame->body.begin(), frame->body.begin() + static_cast<ptrdiff_t>(n));
    frame->body = frame->body.subspan(n);
    next = std::min(frame->body.size(), chunk_body_);
  }
  pieces.push_back({frame, out.size(), last});
  if (!last) {
    held.started = true;
    // The stream keeps its turn for its next chunk while the turn stays within its bytes.
    held.turn += n;
    if (held.turn + next <= turn_bytes_) {
      turns_.push_front(id);
    } else {
      held.turn = 0;
      turns_.push_back(id);
    }
    return;
  }
  --size_;
  held.frames.pop_front();
  held.started = false;
  held.turn = 0;
  // What the stream queued behind the frame: urgent frames join the urgent ones, which are all
  // out by now (or, after the floor's chunk, none of the stream's is among them), so the
  // stream's order holds; the next bulk frame waits for the stream's turn.
  while (!held.frames.empty() && !held.frames.front().bulk) {
    PushUrgent(std::move(held.frames.front().frame));
    held.frames.pop_front();
  }
  if (held.frames.empty()) {
    held_.erase(id);
  } else {
    turns_.push_back(id);
  }
}

}  // namespace qev::yamux
