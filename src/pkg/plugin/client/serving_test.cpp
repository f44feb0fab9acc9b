#include "pkg/plugin/client/serving.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/io.h"
#include "base/pipe.h"
#include "base/signal.h"
#include "base/task.h"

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

// A handler still reading its request's body when the plugin closes: Close returns only once
// the handler and every task of the server have ended.
TEST(ListenerServer, CloseWaitsForTheHandlersItServes) {
  const size_t tasksBefore = base::LiveTaskCount();
  base::DoneSignal entered;
  std::atomic<bool> ended{false};
  auto s = std::make_unique<ListenerServer>(platform::http::ServerOptions{
      .handler = platform::http::HandlerFunc([&](auto&, const platform::http::Request& r) {
        entered.Close();
        uint8_t buf[16];
        while (!r.body->Read(buf).err) {
        }
        ended = true;
      })});
  auto [near, far] = base::NewPipe();
  s->Put(near);
  ASSERT_FALSE(
      base::WriteAll(*far, base::AsBytes(std::string_view(
                               "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n")))
          .err);
  ASSERT_TRUE(entered.WaitFor(std::chrono::seconds(30)));
  (void)s->Close();  // nothing to do if closing fails
  EXPECT_TRUE(ended) << "Close returned while a handler ran";
  EXPECT_EQ(base::LiveTaskCount(), tasksBefore) << "a task of the server outlived Close";
  s.reset();
  EXPECT_TRUE(Closed(far));
}

}  // namespace
}  // namespace qev::plugin::client
