/*
 * Encodes and decodes the chunks of the Snappy framing format. `Writer::Write` cuts its input into
 * blocks, and `WriteChunk` builds each one in a single buffer and sends it with one call.
 * `Reader::Read` hands out bytes from a window over the decoded chunk and calls `NextChunk` when
 * the window is empty; that reads a header and passes the length to the decoder for its type. A
 * decoder opens the window only after the checksum has matched, so no unchecked byte reaches the
 * caller.
 */
#include "platform/snappy/snappy.h"

#include <isa-l/crc.h>
#include <snappy.h>

#include <algorithm>
#include <cstring>

#include "platform/snappy/format.h"

namespace qev::platform::snappy {
namespace {

void PutUint32LE(uint8_t* b, uint32_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
  b[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t Uint32LE(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// A data chunk is stored rather than compressed unless compression saves an eighth.
bool WorthCompressing(size_t compressed, size_t raw) {
  // For a full block of 65536 bytes the compressed form must stay below 57344. Under 8 raw bytes
  // the division gives 0, so any saving at all is enough.
  return compressed < raw - raw / 8;
}

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data) {
  // `crc32_iscsi` leaves out the inversions that CRC-32C calls for, so the start value is all ones
  // and the result is complemented. It takes the length as an int; the blocks passed in this file
  // have at most 65536 bytes.
  return ~crc32_iscsi(const_cast<uint8_t*>(data.data()), static_cast<int>(data.size()), 0xFFFFFFFF);
}

Writer::Writer(base::Writer* w) : w_(w), obuf_(kWriterOutputSize) {}

void Writer::Reset(base::Writer* w) {
  w_ = w;
  wrote_header_ = false;
  err_ = {};
}

// An empty write sends nothing, not even the identifier. 65537 bytes become a chunk of 65536 and
// one of 1; if the second fails, the result is 65536 with the error.
base::IoResult Writer::Write(std::span<const uint8_t> data) {
  if (err_) return {0, err_};
  size_t done = 0;
  while (done < data.size()) {
    std::span<const uint8_t> chunk =
        data.subspan(done, std::min(kMaxBlockSize, data.size() - done));
    if (base::Error err = WriteChunk(chunk)) {
      err_ = err;
      return {done, err};
    }
    done += chunk.size();
  }
  return {done, {}};
}

// In the first chunk the identifier takes bytes 0 to 9, the header 10 to 13, the checksum 14 to
// 17, and the body starts at 18. Later chunks start with the header at 0.
base::Error Writer::WriteChunk(std::span<const uint8_t> chunk) {
  uint8_t* out = obuf_.data();
  size_t off = 0;
  if (!wrote_header_) {
    std::memcpy(out, kStreamIdentifier, sizeof(kStreamIdentifier));
    off = sizeof(kStreamIdentifier);
  }
  uint8_t* header = out + off;
  uint8_t* body = header + kChunkHeaderSize + kChecksumSize;
  // Compression goes straight to the body's final place. `obuf_` has room for the worst case of a
  // full block, 76490 bytes, so `chunk` must not exceed `kMaxBlockSize`.
  size_t compressed = 0;
  ::snappy::RawCompress(reinterpret_cast<const char*>(chunk.data()), chunk.size(),
                        reinterpret_cast<char*>(body), &compressed);
  uint8_t type = kChunkCompressed;
  size_t body_len = compressed;
  if (!WorthCompressing(compressed, chunk.size())) {
    type = kChunkUncompressed;
    body_len = chunk.size();
    // Overwrites the compressed attempt, which is no longer needed.
    std::memcpy(body, chunk.data(), chunk.size());
  }
  // The length field counts checksum and body but not the header. A stored full block gives 65540,
  // or 0x010004, written as 04 00 01.
  size_t chunk_len = kChecksumSize + body_len;
  header[0] = type;
  header[1] = static_cast<uint8_t>(chunk_len);
  header[2] = static_cast<uint8_t>(chunk_len >> 8);
  header[3] = static_cast<uint8_t>(chunk_len >> 16);
  // The checksum covers the raw bytes, whichever form the body has.
  PutUint32LE(header + kChunkHeaderSize, MaskedCrc(chunk));
  size_t total = off + kChunkHeaderSize + chunk_len;
  base::IoResult r = w_->Write(std::span<const uint8_t>(out, total));
  // A destination that takes fewer bytes without an error would leave a cut chunk in the stream,
  // so this counts as a failure.
  if (!r.err && r.n < total) r.err = base::kErrShortWrite;
  if (r.err) return r.err;
  wrote_header_ = true;
  return {};
}

Reader::Reader(base::Reader* r) : r_(r), decoded_(kMaxBlockSize), input_(kReaderInputSize) {}

// The buffers keep their memory, so reuse costs no allocation; an empty window makes the next
// `Read` fetch a chunk.
void Reader::Reset(base::Reader* r) {
  r_ = r;
  read_header_ = false;
  err_ = {};
  decoded_begin_ = decoded_end_ = 0;
}

base::IoResult Reader::Read(std::span<uint8_t> buf) {
  if (err_) return {0, err_};
  if (buf.empty()) return {};
  // A loop, because identifiers, skipped chunks and data chunks of zero bytes succeed without
  // filling the window. End of stream is kept in `err_` like any other error.
  while (decoded_begin_ == decoded_end_) {
    if (base::Error err = NextChunk()) {
      err_ = err;
      return {0, err};
    }
  }
  size_t n = std::min(buf.size(), decoded_end_ - decoded_begin_);
  std::memcpy(buf.data(), decoded_.data() + decoded_begin_, n);
  decoded_begin_ += n;
  return {n, {}};
}

base::Error Reader::NextChunk() {
  uint8_t header[kChunkHeaderSize];
  base::IoResult r = base::ReadFull(*r_, header);
  if (r.err) return r.err;  // kEOF at a chunk boundary, kErrUnexpectedEOF inside the header
  uint8_t type = header[0];
  // Three bytes can announce up to 16777215, far more than the buffers hold, so each branch must
  // bound or split the length before reading.
  size_t len = size_t{header[1]} | size_t{header[2]} << 8 | size_t{header[3]} << 16;
  if (!read_header_) {
    if (type != kChunkStreamIdentifier) return kErrCorrupt;
    read_header_ = true;
  }
  switch (type) {
    case kChunkCompressed:
      return DecodeCompressed(len);
    case kChunkUncompressed:
      return DecodeUncompressed(len);
    case kChunkStreamIdentifier: {
      constexpr size_t kMagicLen = sizeof(kStreamIdentifier) - kChunkHeaderSize;
      if (len != kMagicLen) return kErrCorrupt;
      if (base::Error err = ReadChunkData(len)) return err;
      if (std::memcmp(input_.data(), kStreamIdentifier + kChunkHeaderSize, kMagicLen) != 0) {
        return kErrCorrupt;
      }
      return {};
    }
    default:
      // Types 0x00 and 0x01 were handled above, so this refuses 0x02 to 0x7f.
      if (type < kFirstSkippable) return kErrUnsupported;
      return Skip(len);
  }
}

// Reads the len bytes of the chunk's data into input_; an end of stream there is unexpected.
base::Error Reader::ReadChunkData(size_t len) {
  // The caller must make sure that `len` fits in `input_`; nothing is checked here.
  base::IoResult r = base::ReadFull(*r_, std::span<uint8_t>(input_.data(), len));
  if (base::Is(r.err, base::kEOF)) return base::kErrUnexpectedEOF;
  return r.err;
}

base::Error Reader::DecodeCompressed(size_t len) {
  if (len < kChecksumSize || len > input_.size()) return kErrCorrupt;
  if (base::Error err = ReadChunkData(len)) return err;
  const char* block = reinterpret_cast<const char*>(input_.data() + kChecksumSize);
  size_t block_len = len - kChecksumSize;
  size_t n = 0;
  // The block states its own decoded size, and `RawUncompress` writes that many bytes without
  // knowing the room in `decoded_`. The limit has to be checked first.
  if (!::snappy::GetUncompressedLength(block, block_len, &n) || n > kMaxBlockSize) {
    return kErrCorrupt;
  }
  if (!::snappy::RawUncompress(block, block_len, reinterpret_cast<char*>(decoded_.data()))) {
    return kErrCorrupt;
  }
  std::span<const uint8_t> data(decoded_.data(), n);
  if (MaskedCrc(data) != Uint32LE(input_.data())) return kErrCorrupt;
  decoded_begin_ = 0;
  decoded_end_ = n;
  return {};
}

// Only the checksum passes through `input_`; the data is read directly into `decoded_`, which
// saves a copy.
base::Error Reader::DecodeUncompressed(size_t len) {
  if (len < kChecksumSize || len - kChecksumSize > kMaxBlockSize) return kErrCorrupt;
  if (base::Error err = ReadChunkData(kChecksumSize)) return err;
  uint32_t want = Uint32LE(input_.data());
  size_t n = len - kChecksumSize;
  base::IoResult r = base::ReadFull(*r_, std::span<uint8_t>(decoded_.data(), n));
  if (r.err) return base::Is(r.err, base::kEOF) ? base::kErrUnexpectedEOF : r.err;
  std::span<const uint8_t> data(decoded_.data(), n);
  if (MaskedCrc(data) != want) return kErrCorrupt;
  decoded_begin_ = 0;
  decoded_end_ = n;
  return {};
}

base::Error Reader::Skip(size_t len) {
  while (len > 0) {
    // `input_` serves as scratch space, so a chunk may be larger than it: 76504 bytes take one
    // step of 76494 and one of 10.
    size_t step = std::min(len, input_.size());
    if (base::Error err = ReadChunkData(step)) return err;
    len -= step;
  }
  return {};
}

}  // namespace qev::platform::snappy
