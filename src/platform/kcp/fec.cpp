/*
 * Adds parity packets to an outgoing packet stream and rebuilds lost data packets on the receiving
 * side. The encoder numbers and copies each data packet, and computes parity once the group is
 * full. The decoder sorts arrivals into pending groups by id; when a group holds as many shards as
 * it has data packets, it rebuilds what is missing and remembers the group as finished. Both sides
 * derive group and position from the id alone, so they must use the same shard counts.
 */
#include "platform/kcp/fec.h"

#include <algorithm>
#include <cstring>

#include "platform/kcp/fec_format.h"
#include "platform/kcp/segment.h"

namespace qev::platform::kcp {
namespace {

// A late packet of a group that has dropped out of this memory opens a new group instead of being
// ignored.
constexpr size_t kFinishedMemory = 8;

}  // namespace

std::shared_ptr<const ReedSolomon> DefaultCode() {
  static const auto code = std::make_shared<const ReedSolomon>(kDataShards, kParityShards);
  return code;
}

std::optional<FecPacket> ParseFecPacket(std::span<const uint8_t> datagram) {
  if (datagram.size() <= kFecHeaderSize) return std::nullopt;
  FecPacket p;
  p.seqid = GetU32(datagram.data());
  p.type = GetU16(datagram.data() + 4);
  if (p.type == kTypeParity) return p;
  if (p.type != kTypeData || datagram.size() < kFecHeaderSizePlus2) return std::nullopt;
  size_t size = GetU16(datagram.data() + kFecHeaderSize);
  // The size counts its own two bytes: 102 means 100 bytes of KCP data and needs a datagram of at
  // least 108.
  if (size >= 2 && kFecHeaderSize + size <= datagram.size()) {
    p.kcp = datagram.subspan(kFecHeaderSizePlus2, size - 2);
  }
  return p;
}

// Members are initialised in declaration order, so `code_` is set before the others read it. With
// 13 shards `paws_` is 330382099 * 13 = 4294967287.
FecEncoder::FecEncoder(std::shared_ptr<const ReedSolomon> code)
    : code_(std::move(code)),
      shards_(code_->DataShards() + code_->ParityShards()),
      paws_(0xffffffffu / static_cast<uint32_t>(shards_) * static_cast<uint32_t>(shards_)),
      cache_(shards_),
      sizes_(shards_, 0),
      parity_(code_->ParityShards()) {}

std::span<const std::span<const uint8_t>> FecEncoder::Encode(std::span<uint8_t> packet) {
  const int data = code_->DataShards();
  PutU32(packet.data(), next_++);
  PutU16(packet.data() + 4, kTypeData);
  PutU16(packet.data() + kFecHeaderSize, static_cast<uint16_t>(packet.size() - kFecHeaderSize));

  std::vector<uint8_t>& slot = cache_[count_];
  // Slots only grow and are reused by later groups, so bytes of an earlier packet can remain past
  // `sizes_`.
  if (slot.size() < packet.size()) slot.resize(packet.size());
  std::memcpy(slot.data(), packet.data(), packet.size());
  sizes_[count_] = packet.size();
  max_size_ = std::max(max_size_, packet.size());
  if (++count_ < data) return {};

  // Shards are the packets from the size field on, zero-padded to the longest of the group.
  const size_t len = max_size_ - kFecHeaderSize;
  std::vector<uint8_t*> data_ptrs(data);
  std::vector<uint8_t*> parity_ptrs(code_->ParityShards());
  for (int i = 0; i < shards_; ++i) {
    std::vector<uint8_t>& buf = cache_[i];
    if (buf.size() < max_size_) buf.resize(max_size_);
    if (i < data) {
      // Clears those leftovers; parity computed over them would not match the zero padding the
      // decoder applies.
      std::fill(buf.begin() + sizes_[i], buf.begin() + max_size_, 0);
      data_ptrs[i] = buf.data() + kFecHeaderSize;
    } else {
      PutU32(buf.data(), next_);
      PutU16(buf.data() + 4, kTypeParity);
      // Wrapping is needed only here, because a multiple of the group size can be reached only
      // after a group's last parity packet.
      next_ = (next_ + 1) % paws_;
      parity_ptrs[i - data] = buf.data() + kFecHeaderSize;
      parity_[i - data] = std::span<const uint8_t>(buf.data(), max_size_);
    }
  }
  code_->Encode(data_ptrs.data(), parity_ptrs.data(), len);
  count_ = 0;
  max_size_ = 0;
  return parity_;
}

FecDecoder::FecDecoder(std::shared_ptr<const ReedSolomon> code)
    : code_(std::move(code)), shards_(code_->DataShards() + code_->ParityShards()) {}

bool FecDecoder::RecentlyFinished(uint32_t begin) const {
  return std::find(finished_.begin(), finished_.end(), begin) != finished_.end();
}

std::optional<size_t> FecDecoder::FindOrAddGroup(uint32_t begin, uint32_t now_ms) {
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].begin == begin) return i;
  }
  Group g;
  g.begin = begin;
  g.first_ms = now_ms;
  g.shards.resize(shards_);
  pending_.push_back(std::move(g));
  // The oldest is chosen by id, not by arrival. If that is the group just added, the packet has no
  // group to go to; otherwise the new group is still last after the erase.
  if (pending_.size() > kMaxPendingGroups) {
    // Too many incomplete groups: give up on the oldest, whose losses KCP resends anyway.
    auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                   [](auto& a, auto& b) { return TimeDiff(a.begin, b.begin) < 0; });
    bool was_new = oldest == pending_.end() - 1;
    pending_.erase(oldest);
    if (was_new) return std::nullopt;
  }
  return pending_.size() - 1;
}

void FecDecoder::Finish(size_t index) {
  finished_.push_back(pending_[index].begin);
  if (finished_.size() > kFinishedMemory) finished_.pop_front();
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
}

void FecDecoder::Rebuild(Group& group) {
  const int data = code_->DataShards();
  std::vector<uint8_t*> ptrs(shards_);
  for (int i = 0; i < shards_; ++i) {
    // Received shards are zero-padded to the group's longest, as the encoder padded them; a lost
    // parity shard is simply left out.
    if (group.present[i] || i < data) group.shards[i].resize(group.max_len, 0);
    ptrs[i] = group.shards[i].data();
  }
  // On failure nothing is handed out, and the caller still finishes the group.
  if (!code_->ReconstructData(ptrs.data(), group.present.data(), group.max_len)) return;
  for (int i = 0; i < data; ++i) {
    if (group.present[i]) continue;
    const std::vector<uint8_t>& shard = group.shards[i];
    // A rebuilt shard begins with the size field, which tells the real data from the zero padding.
    size_t size = shard.size() >= 2 ? GetU16(shard.data()) : 0;
    if (size < 2 || size > shard.size()) continue;
    recovered_total_++;
    // The caller erases the group next, so the bytes move to `rebuilt_`, which keeps the returned
    // span valid.
    rebuilt_.push_back(std::move(group.shards[i]));
    out_.push_back(std::span<const uint8_t>(rebuilt_.back().data() + 2, size - 2));
  }
}

std::span<const std::span<const uint8_t>> FecDecoder::Decode(std::span<const uint8_t> datagram,
                                                             uint32_t now_ms) {
  out_.clear();
  rebuilt_.clear();
  rebuilt_.reserve(code_->DataShards());
  // Groups are appended on arrival and erasing keeps their order, so checking the front is enough.
  // Age runs from a group's first packet: it is kept at 60000 ms and dropped at 60001.
  while (!pending_.empty() && TimeDiff(now_ms, pending_.front().first_ms) > int32_t{kExpireMs}) {
    pending_.pop_front();
  }
  std::optional<FecPacket> p = ParseFecPacket(datagram);
  if (!p) return {};
  const uint32_t index = p->seqid % static_cast<uint32_t>(shards_);
  const bool is_data = index < static_cast<uint32_t>(code_->DataShards());
  if (is_data != (p->type == kTypeData)) return {};
  // With 13 shards, id 37 has index 11, a parity position, in the group beginning at 26.
  const uint32_t begin = p->seqid - index;
  if (RecentlyFinished(begin)) return {};
  std::optional<size_t> at = FindOrAddGroup(begin, now_ms);
  if (!at) return {};
  Group* group = &pending_[*at];
  // A duplicate must not raise the counts, or rebuilding would start with too few distinct shards.
  if (group->present[index]) return {};

  std::span<const uint8_t> shard = datagram.subspan(kFecHeaderSize);
  group->shards[index].assign(shard.begin(), shard.end());
  group->present[index] = true;
  group->count++;
  if (is_data) group->data_count++;
  group->max_len = std::max(group->max_len, shard.size());

  // With all data packets received nothing needs rebuilding. Nine data packets and one parity
  // packet reach ten shards and take the other branch, where `Rebuild` must run before `Finish`
  // erases the group.
  if (group->data_count == code_->DataShards()) {
    Finish(*at);
  } else if (group->count >= code_->DataShards()) {
    Rebuild(*group);
    Finish(*at);
  }
  return out_;
}

}  // namespace qev::platform::kcp
