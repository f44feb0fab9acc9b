#include "pkg/plugin/client/serving.h"

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/pipe.h"

namespace qev::plugin::client {
namespace {

// A listener that never hands out a connection, so that what is put stays queued.
class Stalled final : public base::Listener {
 public:
  base::ConnResult Accept() override {
    gate_.Recv();
    return {nullptr, base::kErrClosed};
  }
  base::Error Close() override {
    gate_.Close();
    return {};
  }
  base::Addr Addr() const override { return {}; }

 private:
  base::Chan<int> gate_{0};
};

// The far end of a pipe reads EOF once the near end is closed.
bool Closed(const base::ConnPtr& far) {
  uint8_t b;
  return far->Read({&b, 1}).err == base::kEOF;
}

TEST(ListenerServer, CloseClosesQueuedAndRefusedConnections) {
  ListenerServer s({.handler = platform::http::HandlerFunc([](auto&, const auto&) {})},
                   [](base::ListenerPtr) { return std::make_shared<Stalled>(); });
  std::vector<base::ConnPtr> far;
  for (int i = 0; i < 3; i++) {
    auto [near, other] = base::NewPipe();
    s.Put(near);
    far.push_back(other);
  }
  (void)s.Close();  // nothing to do if closing fails
  auto [near, other] = base::NewPipe();
  s.Put(near);  // refused: the listener is closed
  far.push_back(other);
  for (const auto& f : far) EXPECT_TRUE(Closed(f));
}

}  // namespace
}  // namespace qev::plugin::client
