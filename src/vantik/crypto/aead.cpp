/*
 * Splits a byte stream into sealed frames on one side and opens them on the other. Both sides
 * prepare the cipher and buffers through Init, then keep in step without sending any counter: each
 * steps its own nonce once per frame, starting from the stream nonce that precedes the first one.
 * A lost, repeated or reordered frame therefore fails to open. The first error of a side is stored
 * in err_ and ends its work, since the stream position and the nonce may no longer agree.
 */
#include "vantik/crypto/aead.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/crypto/random.h"
#include "base/format.h"

namespace qev::vantik::crypto {

namespace {
constexpr uint64_t kGcmMaxFrames = uint64_t{1} << 32;
// Payload and tag together must stay below this to fit the 4-byte length field: 4294967279 + 16 =
// 4294967295 is the largest sum that passes.
constexpr int64_t kLengthFieldLimit = int64_t{1} << 32;
}  // namespace

// May fail with some fields already set; the New functions then drop the object, so it is never
// used half built.
base::Error AEADStreamState::Init(std::string_view algorithm, std::span<const uint8_t> key,
                                  int64_t max_payload_size) {
  constexpr size_t kKeySize = base::crypto::Aead::kKeySize;
  if (key.size() != kKeySize) return base::Errorf("aead key must be %d bytes", kKeySize);
  base::crypto::AeadKind kind;
  if (algorithm == kAEADAlgorithmAES256GCM) {
    kind = base::crypto::AeadKind::kAes256Gcm;
    max_frame_count_ = kGcmMaxFrames;
  } else if (algorithm == kAEADAlgorithmXChaCha20Poly1305) {
    kind = base::crypto::AeadKind::kXChaCha20Poly1305;
    max_frame_count_ = 0;
  } else {
    return base::Errorf("unsupported aead algorithm: %s", algorithm);
  }
  if (max_payload_size < 0) return base::NewError("aead max payload size must not be negative");
  if (max_payload_size == 0) max_payload_size = kDefaultAEADMaxPayloadSize;
  if (max_payload_size + static_cast<int64_t>(kAEADTagSize) >= kLengthFieldLimit) {
    return base::Errorf("aead max payload size %d is too large", max_payload_size);
  }
  max_payload_size_ = max_payload_size;
  aead_ = std::make_unique<base::crypto::Aead>(kind, key.first<kKeySize>());
  size_t nonce_size = aead_->NonceSize();
  // This only sets the sizes. The writer then draws the stream nonce and the reader takes it from
  // the stream, each filling exactly this many bytes.
  stream_nonce_.assign(nonce_size, 0);
  nonce_.assign(nonce_size, 0);
  aad_.assign(nonce_size + kAEADLengthSize, 0);
  return {};
}

// Counts finished frames, so it must run before the next one is processed: with a cap of 2^32, the
// frame that finds 2^32 - 1 passes and the one after it fails.
base::Error AEADStreamState::CheckFrameCount() const {
  if (max_frame_count_ != 0 && frame_count_ >= max_frame_count_) {
    return base::Errorf("aead stream frame count limit %d exceeded", max_frame_count_);
  }
  return {};
}

// The result is a view of aad_ and holds until the next call. Covering the length bytes makes a
// changed length field fail authentication.
std::span<const uint8_t> AEADStreamState::Aad(std::span<const uint8_t, kAEADLengthSize> length) {
  std::copy(stream_nonce_.begin(), stream_nonce_.end(), aad_.begin());
  std::copy(length.begin(), length.end(), aad_.begin() + stream_nonce_.size());
  return aad_;
}

// Adds one from the last byte backwards and stops at the first byte that does not wrap: an ending
// of 00 ff becomes 01 00.
base::Error AEADStreamState::NextNonce() {
  for (size_t i = nonce_.size(); i-- > 0;) {
    if (++nonce_[i] != 0) return {};
  }
  return kErrAEADCounterExhausted;  // every byte carried over: the counter wrapped to zero
}

// Writer.

base::Error AEADStreamWriter::New(base::Writer& w, std::string_view algorithm,
                                  std::span<const uint8_t> key, int64_t max_payload_size,
                                  std::unique_ptr<AEADStreamWriter>* out) {
  std::unique_ptr<AEADStreamWriter> s(new AEADStreamWriter(w));
  if (base::Error err = s->Init(algorithm, key, max_payload_size)) return err;
  // Must follow Init, which gives stream_nonce_ its size.
  if (base::Error err = base::crypto::RandomBytes(s->stream_nonce_)) return err;
  s->nonce_ = s->stream_nonce_;
  // Room for the largest frame, 4 + 65536 + 16 = 65556 bytes by default, so SendFrame never has to
  // grow it.
  s->scratch_.resize(kAEADLengthSize + s->max_payload_size_ + kAEADTagSize);
  *out = std::move(s);
  return {};
}

// With the default size, 150000 bytes go out as frames of 65536, 65536 and 18928. If the third
// fails, the count is 131072, even if part of that frame was written.
base::IoResult AEADStreamWriter::Write(std::span<const uint8_t> data) {
  if (err_) return {0, err_};
  size_t sent = 0;
  while (sent < data.size()) {
    size_t n = std::min(data.size() - sent, static_cast<size_t>(max_payload_size_));
    if (base::Error err = SendFrame(data.subspan(sent, n))) {
      err_ = err;
      return {sent, err};
    }
    sent += n;
  }
  return {data.size(), {}};
}

base::Error AEADStreamWriter::SendFrame(std::span<const uint8_t> chunk) {
  if (base::Error err = CheckFrameCount()) return err;
  if (!header_sent_) {
    // No frame has been sealed yet, so nonce_ still equals the stream nonce.
    if (base::Error err = WriteFull(nonce_)) return err;
    header_sent_ = true;
  }
  auto length = std::span(scratch_).first<kAEADLengthSize>();
  base::big_endian::PutUint32(length, static_cast<uint32_t>(chunk.size() + kAEADTagSize));
  auto body = std::span(scratch_).subspan(kAEADLengthSize, chunk.size() + kAEADTagSize);
  aead_->Seal(nonce_, Aad(length), chunk, body);
  // The nonce moves on before the frame is written, so a failed write cannot lead to a second
  // frame under the same nonce. If the counter wraps, the sealed frame is not sent.
  if (base::Error err = NextNonce()) return err;
  ++frame_count_;
  return WriteFull(std::span(scratch_).first(kAEADLengthSize + body.size()));
}

base::Error AEADStreamWriter::WriteFull(std::span<const uint8_t> data) {
  while (!data.empty()) {
    base::IoResult r = w_.Write(data);
    // Checked before the count is used, as subspan past the end is undefined. A count of zero
    // without an error ends the loop below, which would otherwise spin forever.
    if (r.n > data.size()) {
      if (r.err) return base::Errorf("invalid write count %d: %w", r.n, r.err);
      return base::Errorf("invalid write count %d", r.n);
    }
    if (r.err) return r.err;
    if (r.n == 0) return base::kErrShortWrite;
    data = data.subspan(r.n);
  }
  return {};
}

// Reader.

base::Error AEADStreamReader::New(base::Reader& r, std::string_view algorithm,
                                  std::span<const uint8_t> key, int64_t max_payload_size,
                                  std::unique_ptr<AEADStreamReader>* out) {
  std::unique_ptr<AEADStreamReader> s(new AEADStreamReader(r));
  if (base::Error err = s->Init(algorithm, key, max_payload_size)) return err;
  s->scratch_.resize(s->max_payload_size_ + kAEADTagSize);
  *out = std::move(s);
  return {};
}

base::IoResult AEADStreamReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  // A loop, because a frame may hold an empty plaintext; returning 0 bytes without an error would
  // tell the caller nothing.
  while (waiting_.empty()) {
    if (err_) return {0, err_};
    if (base::Error err = ReadFrame()) {
      err_ = err;
      return {0, err};
    }
  }
  size_t n = std::min(buf.size(), waiting_.size());
  std::memcpy(buf.data(), waiting_.data(), n);
  waiting_ = waiting_.subspan(n);
  return {n, {}};
}

base::Error AEADStreamReader::ReadFrame() {
  if (!header_read_) {
    if (base::Error err = base::ReadFull(r_, stream_nonce_).err) return err;
    nonce_ = stream_nonce_;
    header_read_ = true;
  }
  uint8_t length_bytes[kAEADLengthSize];
  if (base::Error err = base::ReadFull(r_, length_bytes).err) return err;
  // Comes after the length is read, so a stream that ends exactly at the cap reports its end and
  // not an exceeded limit.
  if (base::Error err = CheckFrameCount()) return err;
  const int64_t length = base::big_endian::Uint32(length_bytes);
  const int64_t limit = max_payload_size_ + static_cast<int64_t>(kAEADTagSize);
  // Exactly 16 is valid and means an empty plaintext. Anything less would make the subtraction of
  // the tag size below wrap around.
  if (length < static_cast<int64_t>(kAEADTagSize)) {
    return base::Errorf("aead stream ciphertext length %d is smaller than overhead %d", length,
                        kAEADTagSize);
  }
  // Keeps the body within scratch_, and refuses the frame before any of it is read.
  if (length > limit) {
    return base::Errorf("aead stream ciphertext length %d exceeds limit %d", length, limit);
  }
  auto body = std::span(scratch_).first(static_cast<size_t>(length));
  if (base::Error err = base::ReadFull(r_, body).err) return err;
  // Decrypts in place. On failure waiting_ stays empty, so no unauthenticated byte reaches the
  // caller.
  if (base::Error err = aead_->Open(nonce_, Aad(length_bytes), body, body)) return err;
  if (base::Error err = NextNonce()) return err;
  ++frame_count_;
  waiting_ = body.first(body.size() - kAEADTagSize);
  return {};
}

}  // namespace qev::vantik::crypto
