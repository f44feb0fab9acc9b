// Wire layout of the forward-error-correction layer under KCP, shared by encoder and decoder.
//
// Every datagram of a session starts with the FEC header (all fields little-endian):
//
//   offset  size  field
//        0     4  seqid  packet sequence id; group g holds ids g*kShards .. g*kShards+kShards-1,
//                        the first kDataShards of them data packets, the rest parity packets
//        4     2  type   kTypeData or kTypeParity
//   data packets only:
//        6     2  size   2 + length of the KCP datagram that follows
//        8     -  the KCP datagram (one or more segments)
//
// A shard is the packet from offset 6 on (size field included), zero-padded to the longest shard
// of its group; a parity packet carries the header and one parity shard of that length. Ids
// wrap at the largest multiple of the group size below 2^32, so groups stay aligned.
//
// Parity is Reed-Solomon over GF(2^8) (polynomial 0x11d) with the systematic matrix obtained from
// the (data+parity) x data Vandermonde matrix v[r][c] = r^c by multiplying it with the inverse of
// its top square: the encoding the peers of this format use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qev::platform::kcp {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = kFecHeaderSize + 2;
inline constexpr uint16_t kTypeData = 0xf1;
inline constexpr uint16_t kTypeParity = 0xf2;

inline constexpr int kDataShards = 10;
inline constexpr int kParityShards = 3;

}  // namespace qev::platform::kcp
