// AEAD stream protection: one direction of a byte stream as a sequence of authenticated frames.
//
// Stream format, one direction (integers big-endian):
//   stream nonce   nonce size bytes (12 or 24), random, sent once before the first frame
//   frame length   4 bytes: ciphertext length = plaintext length + 16
//   frame body     length bytes: the ciphertext followed by the 16-byte tag
// Frames follow each other with nothing between them and no end marker. The first frame is
// sealed under the stream nonce itself; after each frame the nonce grows by one as a big-endian
// integer over its full width. The additional data of every frame is the stream nonce (not the
// frame's nonce) followed by the frame's 4 length bytes as they travel.
//
// Algorithms: "aes-256-gcm" (nonce 12, at most 2^32 frames per direction) and
// "xchacha20-poly1305" (nonce 24, no cap); a key of 32 bytes for both. The largest plaintext
// per frame is 65536 unless the creator asks for another size.
//
// A writer and a reader share nothing, so one task may write while another reads the same
// stream; neither may be used by two tasks at once. Neither closes anything: the owner closes
// the underlying stream, which must outlive them. Every failure is kept: later calls of that
// side return it again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/aead.h"
#include "base/error.h"
#include "base/io.h"

namespace qev::vantik::crypto {

using AEADAlgorithm = std::string;
inline constexpr std::string_view kAEADAlgorithmAES256GCM = "aes-256-gcm";
inline constexpr std::string_view kAEADAlgorithmXChaCha20Poly1305 = "xchacha20-poly1305";

inline constexpr int64_t kDefaultAEADMaxPayloadSize = 65536;
inline constexpr size_t kAEADTagSize = base::crypto::Aead::kTagSize;
inline constexpr size_t kAEADLengthSize = 4;

inline const base::Error kErrAEADCounterExhausted =
    base::NewError("aead stream frame counter exhausted");

// What a reader and a writer share: the cipher, the frame limits and the nonce counter.
class AEADStreamState {
 public:
  friend struct AEADStreamTestPeer;  // tests move the frame counter near its cap

  AEADStreamState(const AEADStreamState&) = delete;
  AEADStreamState& operator=(const AEADStreamState&) = delete;

 protected:
  AEADStreamState() = default;
  // Checks and builds the cipher (key length, name, payload size, in this order).
  base::Error Init(std::string_view algorithm, std::span<const uint8_t> key,
                   int64_t max_payload_size);
  // The error of a direction that has used up its frames, or success.
  base::Error CheckFrameCount() const;
  // The additional data of a frame with these length bytes, in aad_.
  std::span<const uint8_t> Aad(std::span<const uint8_t, kAEADLengthSize> length);
  // Moves to the next frame's nonce; fails when the counter wraps to zero.
  base::Error NextNonce();

  std::unique_ptr<base::crypto::Aead> aead_;
  int64_t max_payload_size_ = 0;
  uint64_t max_frame_count_ = 0;  // 0: no cap
  uint64_t frame_count_ = 0;
  std::vector<uint8_t> stream_nonce_;
  std::vector<uint8_t> nonce_;  // the nonce of the next frame
  std::vector<uint8_t> aad_;    // stream nonce + length bytes, reused
  base::Error err_;
};

class AEADStreamWriter : public AEADStreamState, public base::Writer {
 public:
  // Builds the cipher and draws the stream nonce at once; writes nothing. A max_payload_size of
  // 0 means 65536. `w` must outlive the writer.
  static base::Error New(base::Writer& w, std::string_view algorithm, std::span<const uint8_t> key,
                         int64_t max_payload_size, std::unique_ptr<AEADStreamWriter>* out);

  // Sends `data` as frames of at most the payload size (the stream nonce before the first).
  // An empty input writes nothing. On a failure, the count is that of the frames sent.
  base::IoResult Write(std::span<const uint8_t> data) override;

 private:
  explicit AEADStreamWriter(base::Writer& w) : w_(w) {}
  base::Error SendFrame(std::span<const uint8_t> chunk);
  base::Error WriteFull(std::span<const uint8_t> data);

  base::Writer& w_;
  bool header_sent_ = false;
  std::vector<uint8_t> scratch_;  // length field + ciphertext + tag of one frame
};

class AEADStreamReader : public AEADStreamState, public base::Reader {
 public:
  // Builds the cipher; reads nothing. A max_payload_size of 0 means 65536. `r` must outlive
  // the reader.
  static base::Error New(base::Reader& r, std::string_view algorithm, std::span<const uint8_t> key,
                         int64_t max_payload_size, std::unique_ptr<AEADStreamReader>* out);

  // Hands out decrypted bytes, reading the next frame only when none are waiting. Reads
  // exactly one frame's bytes from the stream at a time (nothing ahead).
  base::IoResult Read(std::span<uint8_t> buf) override;

 private:
  explicit AEADStreamReader(base::Reader& r) : r_(r) {}
  base::Error ReadFrame();

  base::Reader& r_;
  bool header_read_ = false;
  std::vector<uint8_t> scratch_;      // one frame body; plaintext after opening in place
  std::span<const uint8_t> waiting_;  // decrypted bytes not yet handed out (inside scratch_)
};

inline base::Error NewAEADStreamWriter(base::Writer& w, std::string_view algorithm,
                                       std::span<const uint8_t> key, int64_t max_payload_size,
                                       std::unique_ptr<AEADStreamWriter>* out) {
  return AEADStreamWriter::New(w, algorithm, key, max_payload_size, out);
}
inline base::Error NewAEADStreamReader(base::Reader& r, std::string_view algorithm,
                                       std::span<const uint8_t> key, int64_t max_payload_size,
                                       std::unique_ptr<AEADStreamReader>* out) {
  return AEADStreamReader::New(r, algorithm, key, max_payload_size, out);
}

}  // namespace qev::vantik::crypto
