// Arbitrary bytes as what a peer sends to a server session: the session must end cleanly at
// the end of the input, whatever the frames were, with every stream it handed out finished.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"
#include "yamux/session.h"

namespace {

using namespace qev;

// A connection that reads the input in pieces of varying size, then end of stream, and takes
// every write.
class InputConn final : public base::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data, data + size) {}

  base::IoResult Read(std::span<uint8_t> buf) override {
    static constexpr size_t kPieces[] = {1, 13, 4096, 65536, 7};
    base::MutexLock lock(mu_);
    if (closed_) return {0, base::kErrClosed};
    if (pos_ == data_.size()) return {0, base::kEOF};
    size_t n = std::min({buf.size(), data_.size() - pos_, kPieces[reads_++ % 5]});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  base::IoResult Write(std::span<const uint8_t> data) override {
    base::MutexLock lock(mu_);
    if (closed_) return {0, base::kErrClosed};
    return {data.size(), {}};
  }
  base::Error Close() override {
    base::MutexLock lock(mu_);
    closed_ = true;
    return {};
  }

 private:
  base::Mutex mu_;
  std::vector<uint8_t> data_ GUARDED_BY(mu_);
  size_t pos_ GUARDED_BY(mu_) = 0;
  size_t reads_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

class Discard final : public base::Writer {
 public:
  base::IoResult Write(std::span<const uint8_t> data) override { return {data.size(), {}}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t tasks_before = base::LiveTaskCount();
  yamux::Config config = yamux::DefaultConfig();
  config.LogOutput = std::make_shared<Discard>();
  config.EnableKeepAlive = false;
  config.AcceptBacklog = 8;
  yamux::SessionPtr session =
      yamux::Server(std::make_shared<InputConn>(data, size), config).session;

  // Streams are accepted, read to their end, answered and closed, one after the other. Every
  // other one is read through a sink that takes part of what waits and now and then leaves the
  // rest to its reader.
  base::Task acceptor = base::Go([session] {
    std::vector<uint8_t> buf(70000);
    for (bool sunk = false;; sunk = !sunk) {
      yamux::StreamResult got = session->AcceptStream();
      if (got.err) return;
      if (sunk) {
        got.stream->SetSink([](std::span<const uint8_t> waiting) {
          return base::SinkConn::Taken{waiting.size() / 2, (waiting[0] & 1) != 0};
        });
      }
      bool answered = false;
      for (;;) {
        if (sunk && got.stream->WaitReadable()) break;
        base::IoResult r = got.stream->Read(buf);
        if (r.n > 0 && !answered) {
          // only crashes matter here, not the outcome
          (void)got.stream->Write(std::span(buf).first(r.n));
          answered = true;
        }
        if (r.err) break;
      }
      got.stream->SetSink(nullptr);
      (void)got.stream->Close();  // nothing to do if closing fails
      got.stream->Shrink();
    }
  });
  session->CloseChan().Wait();
  (void)session->Close();  // nothing to do if closing fails
  acceptor.Join();
  session.reset();
  base::WaitLiveTaskCount(tasks_before);
  return 0;
}
