// Test helpers of the proxy package: a message transporter that records what is sent, plugins
// that count and record what they get, a local TCP service, and proxy records. Header-only; for
// tests only.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "base/net.h"
#include "base/task.h"
#include "client/proxy/proxy.h"
#include "pkg/msg/testutil.h"
#include "pkg/plugin/client/plugin.h"

namespace qev::client::proxy::testutil {

// Sends land in `sent` as "NewProxy <name>" or "CloseProxy <name>" (other types by type name).
class RecordingTransporter final : public transport::MessageTransporter {
 public:
  bool Dispatch(msg::MessagePtr, std::string_view) override { return false; }
  bool DispatchWithType(msg::MessagePtr, std::string_view, std::string_view) override {
    return false;
  }
  base::Error Do(const base::Context&, msg::MessagePtr, std::string_view, std::string_view,
                 msg::MessagePtr*) override {
    return base::NewError("not supported");
  }
  base::Error Send(msg::MessagePtr m) override {
    std::string what(m->Type().name);
    if (auto* p = msg::As<msg::NewProxy>(m.get())) what += " " + p->ProxyName;
    if (auto* c = msg::As<msg::CloseProxy>(m.get())) what += " " + c->ProxyName;
    {
      base::MutexLock lock(mu_);
      messages_.push_back(m);
    }
    sent.Send(what);
    return {};
  }
  std::vector<msg::MessagePtr> messages() {
    base::MutexLock lock(mu_);
    return messages_;
  }

  base::Chan<std::string> sent{1024};

 private:
  base::Mutex mu_;
  std::vector<msg::MessagePtr> messages_ GUARDED_BY(mu_);
};

// Everything that was sent so far, without waiting.
inline std::vector<std::string> Drain(base::Chan<std::string>& ch) {
  std::vector<std::string> out;
  while (auto s = ch.TryRecv()) out.push_back(*s);
  return out;
}

// A plugin that hands each connection to `handled` and counts its instances.
class RecordingPlugin : public plugin::client::Plugin {
 public:
  explicit RecordingPlugin(std::string name) : name_(std::move(name)) { instances()++; }
  ~RecordingPlugin() override { instances()--; }
  base::Error Close() override {
    closed = true;
    return {};
  }
  void Handle(const base::Context&, plugin::client::ConnectionInfo info) override {
    handled.Send(std::move(info));
  }
  std::string Name() const override { return name_; }

  static std::atomic<int>& instances() {
    static std::atomic<int> n{0};
    return n;
  }
  static std::atomic<int>& created() {
    static std::atomic<int> n{0};
    return n;
  }

  std::atomic<bool> closed{false};
  base::Chan<plugin::client::ConnectionInfo> handled{16};

 private:
  std::string name_;
};

// A recording plugin that can reload, with a scripted reload error.
class ReloadablePlugin final : public RecordingPlugin, public plugin::client::Reloadable {
 public:
  using RecordingPlugin::RecordingPlugin;
  base::Error Reload() override {
    reloads++;
    return reloadErr;
  }
  base::Error ReloadError() const override { return reloadErr; }

  std::atomic<int> reloads{0};
  base::Error reloadErr;
};

// The last plugin made by a test constructor, by type name.
inline std::shared_ptr<RecordingPlugin>& LastPlugin() {
  static std::shared_ptr<RecordingPlugin> last;
  return last;
}

// Registers "test_recording" and "test_reloadable" once.
inline void RegisterTestPlugins() {
  static bool done = [] {
    auto make = [](auto tag) {
      return [](const plugin::client::PluginContext&, const auto&) {
        using T = typename decltype(tag)::type;
        auto p = std::make_shared<T>(std::is_same_v<T, ReloadablePlugin> ? "test_reloadable"
                                                                         : "test_recording");
        RecordingPlugin::created()++;
        LastPlugin() = p;
        return plugin::client::CreateResult{p, {}};
      };
    };
    plugin::client::Register("test_recording", make(std::type_identity<RecordingPlugin>{}));
    plugin::client::Register("test_reloadable", make(std::type_identity<ReloadablePlugin>{}));
    return true;
  }();
  (void)done;
}

// A local TCP service that echoes every byte and keeps what each connection sent first.
class EchoService {
 public:
  EchoService() {
    auto r = base::ListenTCP("127.0.0.1:0");
    listener_ = r.listener;
    accept_ = base::Go([this] {
      for (;;) {
        base::ConnResult c = listener_->Accept();
        if (c.err) return;
        base::MutexLock lock(mu_);
        conns_.push_back(c.conn);
        tasks_.push_back(base::Go([conn = c.conn] {
          uint8_t buf[16384];
          for (;;) {
            base::IoResult r = conn->Read(buf);
            if (r.err || base::WriteAll(*conn, std::span(buf, r.n)).err) break;
          }
          (void)conn->Close();  // nothing to do if closing fails
        }));
        accepted++;
      }
    });
  }
  ~EchoService() {
    (void)listener_->Close();  // nothing to do if closing fails
    accept_.Join();
    base::MutexLock lock(mu_);
    for (auto& c : conns_) (void)c->Close();  // nothing to do if closing fails
    for (auto& t : tasks_) t.Join();
  }
  int port() const { return listener_->Addr().Endpoint()->port; }

  std::atomic<int> accepted{0};

 private:
  base::ListenerPtr listener_;
  base::Task accept_;
  base::Mutex mu_;
  std::vector<base::ConnPtr> conns_ GUARDED_BY(mu_);
  std::vector<base::Task> tasks_ GUARDED_BY(mu_);
};

// A local UDP service that echoes every datagram to its sender and notes the senders.
class UDPEchoService {
 public:
  UDPEchoService() {
    auto r = base::ListenUDP("127.0.0.1:0");
    socket_ = r.conn;
    task_ = base::Go([this] {
      uint8_t buf[65536];
      for (;;) {
        auto r = socket_->ReadFrom(buf);
        if (r.err) return;
        {
          base::MutexLock lock(mu_);
          senders_.push_back(r.addr);
        }
        (void)socket_->WriteTo(std::span(buf, r.n), r.addr);  // the reader checks what arrives
      }
    });
  }
  ~UDPEchoService() {
    (void)socket_->Close();  // nothing to do if closing fails
    task_.Join();
  }
  int port() const { return socket_->LocalAddr().Endpoint()->port; }
  std::vector<base::UDPAddr> senders() {
    base::MutexLock lock(mu_);
    return senders_;
  }

 private:
  base::UDPConnPtr socket_;
  base::Task task_;
  base::Mutex mu_;
  std::vector<base::UDPAddr> senders_ GUARDED_BY(mu_);
};

// A completed record of kind `type` named `name` for the local port, with a plugin of that type
// when one is given.
inline ProxyConfigurerPtr Record(const std::string& name, const std::string& type = "tcp",
                                 int64_t localPort = 0, const std::string& pluginType = "") {
  ProxyConfigurerPtr cfg = config::v1::NewProxyConfigurerByType(type);
  config::v1::ProxyBaseConfig* base = cfg->GetBaseConfig();
  base->Name = name;
  base->LocalPort = localPort;
  if (!pluginType.empty()) {
    base->Plugin = config::v1::TypedClientPluginOptions(
        pluginType, std::make_shared<config::v1::Socks5PluginOptions>());
  }
  cfg->Complete();
  return cfg;
}

inline std::shared_ptr<config::v1::ClientCommonConfig> CommonConfig(const std::string& user = "") {
  auto c = std::make_shared<config::v1::ClientCommonConfig>();
  c->User = user;
  (void)c->Complete();  // never fails
  return c;
}

}  // namespace qev::client::proxy::testutil
