// Test support of the plugins: one work connection handed to a plugin's `Handle` on a task of
// its own, and its public client's end. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/task.h"
#include "pkg/plugin/client/plugin.h"
#include "pkg/util/xlog/xlog.h"
#include "platform/tls/testpeer/testpeer.h"

namespace qev::plugin::client::testing {

// One work connection: the public client's end, and `Handle` running on the other on a task.
class WorkConn {
 public:
  WorkConn(Plugin& plugin, std::optional<platform::proxyproto::Header> header = {},
           std::optional<base::TCPAddr> src = {}) {
    auto pair = platform::tls::testpeer::ConnectTCP();
    client = pair.client;
    // fails only when closed or without deadlines
    (void)client->SetDeadline(base::Now() + std::chrono::seconds(30));
    ConnectionInfo info{.Conn = pair.server,
                        .UnderlyingConn = pair.server,
                        .ProxyProtocolHeader = header,
                        .SrcAddr = src};
    ctx_ = util::xlog::NewContext(base::Background(), util::xlog::New());
    util::xlog::FromContextSafe(ctx_)->AppendPrefix("web");
    task_ = base::Go([&plugin, info, this]() mutable {
      plugin.Handle(ctx_, std::move(info));
      done = true;
    });
  }
  ~WorkConn() {
    (void)client->Close();  // nothing to do if closing fails
    task_.Join();
  }
  void ExpectEcho(std::string_view text) {
    ASSERT_FALSE(base::WriteAll(*client, base::AsBytes(text)).err);
    std::string got(text.size(), '\0');
    ASSERT_FALSE(base::ReadFull(*client, {reinterpret_cast<uint8_t*>(got.data()), got.size()}).err);
    EXPECT_EQ(got, text);
  }
  // The public side is hung up on.
  void ExpectClosed() {
    uint8_t b;
    EXPECT_TRUE(client->Read({&b, 1}).err);
  }

  base::ConnPtr client;
  std::atomic<bool> done{false};

 private:
  base::Context ctx_;
  base::Task task_;
};

}  // namespace qev::plugin::client::testing
