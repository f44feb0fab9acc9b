// Forward error correction for KCP datagrams: the encoder adds parity packets to every group of
// data packets, the decoder rebuilds lost data packets of a group from the rest. Layout in
// fec_format.h.
//
// Neither class is thread-safe; each belongs to one session, which serialises its calls. Spans
// they return stay valid until the next call on the same object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/kcp/reed_solomon.h"

namespace qev::platform::kcp {

// The code shared by every session with 10 data and 3 parity shards.
std::shared_ptr<const ReedSolomon> DefaultCode();

// A datagram split at its FEC header.
struct FecPacket {
  uint32_t seqid = 0;
  uint16_t type = 0;
  // Data packets: the KCP datagram after the size field (empty when the size field is invalid).
  std::span<const uint8_t> kcp;
};
// Parses the header; nullopt when the datagram is too short or of an unknown type.
std::optional<FecPacket> ParseFecPacket(std::span<const uint8_t> datagram);

class FecEncoder {
 public:
  explicit FecEncoder(std::shared_ptr<const ReedSolomon> code);

  // `packet` is a whole data packet whose first kFecHeaderSizePlus2 bytes are room for the header
  // and size field, which are written here. When it completes a group, returns the group's
  // parity packets, ready to send after it; otherwise an empty span.
  std::span<const std::span<const uint8_t>> Encode(std::span<uint8_t> packet);

 private:
  std::shared_ptr<const ReedSolomon> code_;
  const int shards_;
  const uint32_t paws_;  // ids wrap here, a multiple of the group size
  uint32_t next_ = 0;
  int count_ = 0;                            // data packets of the current group so far
  size_t max_size_ = 0;                      // longest packet of the current group
  std::vector<std::vector<uint8_t>> cache_;  // whole packets of the group, data then parity
  std::vector<size_t> sizes_;
  std::vector<std::span<const uint8_t>> parity_;
};

class FecDecoder {
 public:
  explicit FecDecoder(std::shared_ptr<const ReedSolomon> code);

  // Takes one received packet (header included). Returns the KCP datagrams of the data packets
  // that this packet allowed to rebuild; usually none.
  std::span<const std::span<const uint8_t>> Decode(std::span<const uint8_t> datagram,
                                                   uint32_t now_ms);

  // Data packets rebuilt so far.
  uint64_t Recovered() const { return recovered_total_; }

  static constexpr size_t kMaxPendingGroups = 3;
  static constexpr uint32_t kExpireMs = 60000;

 private:
  struct Group {
    uint32_t begin = 0;
    uint32_t first_ms = 0;
    int count = 0;
    int data_count = 0;
    size_t max_len = 0;
    std::vector<std::vector<uint8_t>> shards;
    std::array<bool, 256> present{};
  };
  // Index in pending_ of the group, made when new; nullopt when it is too old to keep.
  std::optional<size_t> FindOrAddGroup(uint32_t begin, uint32_t now_ms);
  void Finish(size_t index);
  void Rebuild(Group& group);
  bool RecentlyFinished(uint32_t begin) const;

  std::shared_ptr<const ReedSolomon> code_;
  const int shards_;
  std::deque<Group> pending_;
  std::deque<uint32_t> finished_;  // begins of the last groups completed, to ignore stragglers
  std::vector<std::vector<uint8_t>> rebuilt_;
  std::vector<std::span<const uint8_t>> out_;
  uint64_t recovered_total_ = 0;
};

}  // namespace qev::platform::kcp
