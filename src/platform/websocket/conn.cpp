// The framing side of a WebSocket connection. Reading keeps its progress through a frame
// (header bytes gathered, payload left, mask position), so a time-out at any point resumes
// where it stopped.
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "base/crypto/random.h"
#include "base/mutex.h"
#include "platform/websocket/frame.h"
#include "platform/websocket/websocket.h"

namespace qev::platform::websocket {
namespace {

using base::Error;
using base::IoResult;

// Payload bytes masked per write to the connection underneath.
constexpr size_t kWriteChunk = 32 * 1024;
// How long Close may spend on its close frame.
constexpr base::Duration kCloseFrameTimeout = std::chrono::seconds(1);

const Error kErrProtocol = base::NewError("websocket: protocol error");

// Masks (or unmasks) `data`, whose first byte is at offset `pos` of the payload.
void XorMask(std::span<uint8_t> data, const uint8_t key[4], size_t pos) {
  // Eight bytes at a time: the key repeats every four, so a word keeps its phase.
  uint8_t key8[8];
  for (size_t j = 0; j < 8; ++j) key8[j] = key[(pos + j) & 3];
  uint64_t k;
  std::memcpy(&k, key8, 8);
  size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= k;
    std::memcpy(data.data() + i, &v, 8);
  }
  for (; i < data.size(); ++i) data[i] ^= key[(pos + i) & 3];
}

class WSConn final : public base::Conn {
 public:
  WSConn(base::ConnPtr inner, std::string leftover, Role role)
      : inner_(std::move(inner)),
        in_(leftover.begin(), leftover.end()),
        client_(role == Role::kClient) {}
  ~WSConn() override { (void)inner_->Close(); }  // nothing to do if closing fails

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Error Close() override;
  base::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  base::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(base::Time t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(base::Time t) override { return inner_->SetWriteDeadline(t); }

 private:
  // Reads into `out` from the bytes left over by the handshake, then from the connection.
  IoResult ReadSome(std::span<uint8_t> out);
  // Gathers `want` bytes into `acc` across calls; an error leaves what was gathered.
  Error Gather(base::Bytes& acc, size_t want);
  // Reads a frame header into the frame state; false with `*err` when it is not complete.
  bool ReadHeader(Error* err);
  // Handles a control frame whose payload is in `control_`.
  Error OnControl();
  // Writes one frame.
  IoResult WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) REQUIRES(write_mu_);
  Error Closed() const;
  // `err`, or the closed error when Close came first.
  Error ReadFailure(const Error& err) EXCLUDES(state_mu_);

  const base::ConnPtr inner_;
  base::Bytes in_;  // handshake leftovers not yet read
  size_t in_pos_ = 0;
  const bool client_;

  // Reader state: one reader at a time.
  base::Bytes header_;
  bool in_frame_ = false;  // the header is complete; payload_left_ bytes follow
  uint8_t opcode_ = 0;
  uint64_t payload_left_ = 0;
  bool masked_ = false;
  uint8_t mask_[4] = {};
  size_t mask_pos_ = 0;
  base::Bytes control_;
  Error read_err_;

  // One frame at a time: the writer's, the reader's pongs, Close's. Taken before state_mu_.
  base::Mutex write_mu_ ACQUIRED_BEFORE(state_mu_);
  Error write_err_ GUARDED_BY(write_mu_);
  base::Mutex state_mu_;
  bool closed_ GUARDED_BY(state_mu_) = false;
  bool close_sent_ GUARDED_BY(state_mu_) = false;
};

Error WSConn::Closed() const {
  return base::kErrClosed;
}

Error WSConn::ReadFailure(const Error& err) {
  base::MutexLock state(state_mu_);
  return closed_ ? Closed() : err;
}

IoResult WSConn::ReadSome(std::span<uint8_t> out) {
  if (in_pos_ < in_.size()) {
    size_t n = std::min(out.size(), in_.size() - in_pos_);
    std::memcpy(out.data(), in_.data() + in_pos_, n);
    in_pos_ += n;
    return {n, {}};
  }
  return inner_->Read(out);
}

Error WSConn::Gather(base::Bytes& acc, size_t want) {
  while (acc.size() < want) {
    size_t have = acc.size();
    acc.resize(want);
    IoResult r = ReadSome(std::span(acc).subspan(have));
    acc.resize(have + r.n);
    if (r.err && acc.size() < want)
      return r.err == base::kEOF && have + r.n > 0 ? base::kErrUnexpectedEOF : r.err;
  }
  return {};
}

bool WSConn::ReadHeader(Error* err) {
  if ((*err = Gather(header_, 2))) return false;
  uint8_t b0 = header_[0], b1 = header_[1];
  size_t len_bytes = (b1 & kLenBits) == kLen16 ? 2 : (b1 & kLenBits) == kLen64 ? 8 : 0;
  bool masked = b1 & kMaskBit;
  if ((*err = Gather(header_, 2 + len_bytes + (masked ? 4 : 0)))) return false;
  uint64_t len = b1 & kLenBits;
  if (len_bytes == 2) len = base::big_endian::Uint16(std::span(header_).subspan(2));
  if (len_bytes == 8) len = base::big_endian::Uint64(std::span(header_).subspan(2));
  opcode_ = b0 & kOpcodeBits;
  bool control = opcode_ & 0x8;
  bool known = opcode_ <= kOpBinary || (opcode_ >= kOpClose && opcode_ <= kOpPong);
  // Frames from a server are never masked, frames from a client always are.
  if ((b0 & kRsvBits) || !known || masked == client_ || (len >> 63) ||
      (control && (!(b0 & kFin) || len > kMaxControlPayload))) {
    *err = kErrProtocol;
    return false;
  }
  masked_ = masked;
  if (masked) std::memcpy(mask_, header_.data() + 2 + len_bytes, 4);
  mask_pos_ = 0;
  payload_left_ = len;
  header_.clear();
  control_.clear();
  in_frame_ = true;
  return true;
}

Error WSConn::OnControl() {
  if (masked_) XorMask(control_, mask_, 0);
  switch (opcode_) {
    case kOpPing: {
      base::MutexLock lock(write_mu_);
      if (!write_err_) (void)WriteFrameLocked(kOpPong, control_);
      return {};
    }
    case kOpPong:
      return {};
    default: {  // close: answer with the peer's status code, then end of stream
      base::MutexLock lock(write_mu_);
      bool send;
      {
        base::MutexLock state(state_mu_);
        send = !close_sent_;
        close_sent_ = true;
      }
      if (send && !write_err_) {
        // the next write reports a broken connection
        (void)WriteFrameLocked(kOpClose,
                               std::span(control_).first(std::min<size_t>(control_.size(), 2)));
      }
      return base::kEOF;
    }
  }
}

IoResult WSConn::Read(std::span<uint8_t> buf) {
  for (;;) {
    {
      base::MutexLock state(state_mu_);
      if (closed_) return {0, Closed()};
    }
    if (read_err_) return {0, read_err_};
    if (!in_frame_) {
      Error err;
      if (!ReadHeader(&err)) {
        if (err == kErrProtocol) read_err_ = err;
        return {0, ReadFailure(err)};
      }
    }
    if (opcode_ & 0x8) {
      if (Error err = Gather(control_, payload_left_)) return {0, ReadFailure(err)};
      in_frame_ = false;
      if (Error err = OnControl()) {
        read_err_ = err;
        return {0, err};
      }
      continue;
    }
    if (payload_left_ == 0) {
      in_frame_ = false;
      continue;
    }
    if (buf.empty()) return {0, {}};
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), payload_left_));
    IoResult r = ReadSome(buf.first(want));
    if (masked_) XorMask(buf.first(r.n), mask_, mask_pos_);
    mask_pos_ += r.n;
    payload_left_ -= r.n;
    if (payload_left_ == 0) in_frame_ = false;
    if (r.n > 0) return {r.n, {}};
    if (r.err == base::kEOF) r.err = base::kErrUnexpectedEOF;
    return {0, ReadFailure(r.err)};
  }
}

IoResult WSConn::WriteFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  uint8_t head[kMaxHeader];
  size_t n = 0;
  head[n++] = kFin | opcode;
  uint8_t mask_bit = client_ ? kMaskBit : 0;
  if (payload.size() < kLen16) {
    head[n++] = mask_bit | static_cast<uint8_t>(payload.size());
  } else if (payload.size() <= 0xffff) {
    head[n++] = mask_bit | kLen16;
    base::big_endian::PutUint16(std::span(head + n, 2), static_cast<uint16_t>(payload.size()));
    n += 2;
  } else {
    head[n++] = mask_bit | kLen64;
    base::big_endian::PutUint64(std::span(head + n, 8), payload.size());
    n += 8;
  }
  uint8_t key[4] = {};
  if (client_) {
    if (Error err = base::crypto::RandomBytes(key)) return {0, err};
    std::memcpy(head + n, key, 4);
    n += 4;
  }
  // The header and the first piece of payload go out in one write.
  base::Bytes chunk;
  chunk.reserve(n + std::min(kWriteChunk, payload.size()));
  chunk.assign(head, head + n);
  size_t sent = 0, frame_bytes = 0;
  while (true) {
    size_t take = std::min(kWriteChunk, payload.size() - sent);
    size_t at = chunk.size();
    chunk.insert(chunk.end(), payload.begin() + sent, payload.begin() + sent + take);
    if (client_) XorMask(std::span(chunk).subspan(at), key, sent);
    IoResult r = base::WriteAll(*inner_, chunk);
    frame_bytes += r.n;
    if (r.err) {
      // Nothing of the frame went out: the stream is intact and writing may go on.
      if (frame_bytes > 0) write_err_ = r.err;
      size_t payload_sent = r.n > at ? sent + (r.n - at) : sent;
      return {payload_sent, r.err};
    }
    sent += take;
    if (sent == payload.size()) return {sent, {}};
    chunk.clear();
  }
}

IoResult WSConn::Write(std::span<const uint8_t> data) {
  base::MutexLock lock(write_mu_);
  {
    base::MutexLock state(state_mu_);
    if (closed_) return {0, Closed()};
  }
  if (write_err_) return {0, write_err_};
  if (data.empty()) return {0, {}};
  IoResult r = WriteFrameLocked(kOpBinary, data);
  if (r.err) {
    base::MutexLock state(state_mu_);
    if (closed_) r.err = Closed();
  }
  return r;
}

Error WSConn::Close() {
  bool send;
  {
    base::MutexLock state(state_mu_);
    if (closed_) return {};
    closed_ = true;
    send = !close_sent_;
    close_sent_ = true;
  }
  // A writer inside keeps the lock: its message stays whole and no close frame is sent.
  if (send && write_mu_.TryLock()) {
    base::MutexLock lock(write_mu_, std::adopt_lock);
    if (!write_err_) {
      // fails only when closed or without deadlines
      (void)inner_->SetWriteDeadline(base::Now() + kCloseFrameTimeout);
      uint8_t code[2];
      base::big_endian::PutUint16(code, kCloseNormal);
      (void)WriteFrameLocked(kOpClose, code);  // the next write reports a broken connection
    }
  }
  return inner_->Close();
}

}  // namespace

base::ConnPtr NewConn(base::ConnPtr conn, std::string leftover, Role role) {
  return std::make_shared<WSConn>(std::move(conn), std::move(leftover), role);
}

}  // namespace qev::platform::websocket
