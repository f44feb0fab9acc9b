/*
 * Bytes peeked through the tee reader land in the `SharedConn` both halves share, and `Read` hands
 * them out from `pos_` before it turns to the wrapped connection.
 */
#include "vantik/net/shared_conn.h"

#include <cstring>

namespace qev::vantik::net {

class TeeReader final : public base::Reader {
 public:
  explicit TeeReader(std::shared_ptr<SharedConn> sc) : sc_(std::move(sc)) {}
  base::IoResult Read(std::span<uint8_t> buf) override {
    base::IoResult r = sc_->inner()->Read(buf);
    // Only the `r.n` bytes delivered are kept, and none once the buffer has been dropped.
    if (sc_->has_buf_) sc_->buf_.insert(sc_->buf_.end(), buf.begin(), buf.begin() + r.n);
    return r;
  }

 private:
  std::shared_ptr<SharedConn> sc_;
};

base::IoResult SharedConn::Read(std::span<uint8_t> buf) {
  if (!has_buf_) return inner()->Read(buf);
  // Without this, an empty read on a drained buffer would drop it.
  if (buf.empty()) return {0, {}};
  size_t left = buf_.size() - pos_;
  if (left > 0) {
    size_t n = std::min(left, buf.size());
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  has_buf_ = false;
  base::Bytes().swap(buf_);
  pos_ = 0;
  return inner()->Read(buf);
}

base::Error SharedConn::ResetBuf(std::span<const uint8_t> bytes) {
  has_buf_ = true;
  buf_.assign(bytes.begin(), bytes.end());
  pos_ = 0;
  return {};
}

SharedConnResult NewSharedConn(base::ConnPtr conn) {
  auto sc = std::make_shared<SharedConn>(std::move(conn));
  return {sc, std::make_unique<TeeReader>(sc)};
}

}  // namespace qev::vantik::net
