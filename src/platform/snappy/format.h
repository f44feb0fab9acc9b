// The Snappy framing format: the chunk layout shared by the stream reader and writer.
//
// A stream is a sequence of chunks. Each chunk:
//   type (1 byte), length of the data (3 bytes, little-endian), data (length bytes)
// Chunk types:
//   0xff stream identifier: the 6 bytes "sNaPpY"; first in every stream, may repeat later
//   0x00 compressed data:   masked CRC-32C of the uncompressed data (4 bytes, little-endian),
//                           then one Snappy block
//   0x01 uncompressed data: masked CRC-32C (4 bytes, little-endian), then the data itself
//   0xfe padding, 0x80-0xfd reserved skippable: skipped by the reader
//   0x02-0x7f reserved unskippable: the reader refuses the stream
// A data chunk carries at most 65536 bytes of uncompressed data. The mask of a CRC c is
// ((c >> 15) | (c << 17)) + 0xa282ead8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qev::platform::snappy {

inline constexpr uint8_t kChunkCompressed = 0x00;
inline constexpr uint8_t kChunkUncompressed = 0x01;
inline constexpr uint8_t kChunkPadding = 0xfe;
inline constexpr uint8_t kChunkStreamIdentifier = 0xff;
inline constexpr uint8_t kFirstSkippable = 0x80;

inline constexpr size_t kChunkHeaderSize = 4;
inline constexpr size_t kChecksumSize = 4;
inline constexpr size_t kMaxBlockSize = 65536;
// The largest Snappy block of kMaxBlockSize bytes: 32 + n + n/6.
inline constexpr size_t kMaxEncodedLenOfMaxBlock = 76490;

// The whole stream identifier chunk, header included.
inline constexpr uint8_t kStreamIdentifier[10] = {0xff, 0x06, 0x00, 0x00, 's',
                                                  'N',  'a',  'P',  'p',  'Y'};

// Room for the data of the largest data chunk (checksum and block).
inline constexpr size_t kReaderInputSize = kChecksumSize + kMaxEncodedLenOfMaxBlock;  // 76494
// Room for the largest write of one chunk: identifier, header, checksum and block.
inline constexpr size_t kWriterOutputSize =
    sizeof(kStreamIdentifier) + kChunkHeaderSize + kChecksumSize + kMaxEncodedLenOfMaxBlock;

// The CRC-32C (Castagnoli) of data.
uint32_t Crc32c(std::span<const uint8_t> data);
// The masked checksum that a data chunk carries.
inline uint32_t MaskedCrc(std::span<const uint8_t> data) {
  uint32_t c = Crc32c(data);
  return ((c >> 15) | (c << 17)) + 0xa282ead8;
}

}  // namespace qev::platform::snappy
