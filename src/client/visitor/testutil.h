// Test helpers of the visitor package: a helper whose streams reach a scripted relay over
// in-memory pipes, the relay scripts (accept and echo bytes or packets, refuse, stay silent),
// local addresses no other process uses, records, and a watchdog over the log. Header-only; for
// tests only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/chan.h"
#include "base/io.h"
#include "base/pipe.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/testutil/descriptors.h"
#include "client/visitor/visitor.h"
#include "pkg/msg/conn.h"
#include "pkg/msg/readwriter.h"
#include "pkg/msg/udp_packet.h"
#include "pkg/util/net/conn.h"
#include "vantik/io/io.h"
#include "vantik/log/logtest.h"

namespace qev::client::visitor::testutil {

using namespace std::chrono_literals;

// A loopback host of this process alone (127.100-227.x.y, drawn at random once), so that tests
// can name a local TCP port before a visitor listens on it without meeting another process
// there. Not from the process id: Wine's process ids repeat across Wine servers that run side by
// side. Not for UDP: under Wine a UDP socket bound to one loopback address holds its port on
// every address, so an sudp visitor binds port 0 and the test reads the port it got.
inline std::string UniqueLoopbackHost() {
  static const std::string host = [] {
    const uint32_t r = std::random_device{}();
    return "127." + std::to_string(100 + ((r >> 16) & 127)) + "." + std::to_string((r >> 8) & 255) +
           "." + std::to_string(r & 255);
  }();
  return host;
}
// Writes `text` on `conn` and reads as many bytes back; the text read, or the error's text.
inline std::string Echo(const base::ConnPtr& conn, std::string_view text) {
  (void)conn->SetDeadline(base::Now() + 20s);  // fails only when closed or without deadlines
  if (base::Error err = base::WriteAll(*conn, base::AsBytes(text)).err) return err.Text();
  std::string got(text.size(), '\0');
  base::IoResult r =
      base::ReadFull(*conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  return r.err ? r.err.Text() : got;
}

// A port not used before in this process, on UniqueLoopbackHost.
inline int NextPort() {
  static std::atomic<int> next{21000};
  return next++;
}

// What the relay script gets: its end of the stream and the announcement it read.
struct RelayStream {
  std::shared_ptr<msg::Conn> conn;
  msg::NewVisitorConn announced;
};
// Runs on a task of its own for each stream after the announcement was read.
using RelayScript = std::function<void(RelayStream&)>;

// The record's layers over the relay's end, as the relay server puts them for the visitor.
inline base::ConnPtr RelayLayers(const std::shared_ptr<msg::Conn>& conn,
                                 const msg::NewVisitorConn& m, const std::string& secretKey) {
  base::ConnPtr s = conn->Underlying();
  if (m.UseEncryption) s = vantik::io::WithEncryption(s, secretKey).stream;
  if (m.UseCompression) s = vantik::io::WithCompressionFromPool(s).stream;
  return util::net::WrapReadWriteCloserToConn(s, conn->Underlying());
}

// Accepts, then echoes every byte under the announced layers.
inline RelayScript EchoBytes(const std::string& secretKey) {
  return [secretKey](RelayStream& s) {
    msg::NewVisitorConnResp resp;
    resp.ProxyName = s.announced.ProxyName;
    if (s.conn->WriteMsg(resp)) return;
    base::ConnPtr stream = RelayLayers(s.conn, s.announced, secretKey);
    uint8_t buf[4096];
    for (;;) {
      base::IoResult r = stream->Read(buf);
      if (r.n > 0 && base::WriteAll(*stream, std::span(buf, r.n)).err) break;
      if (r.err) break;
    }
    (void)stream->Close();  // nothing to do if closing fails
  };
}

// Accepts, then answers every UDPPacket with "echo:" and its payload to the same address, in
// the given wire and codec.
inline RelayScript EchoPackets(const std::string& secretKey, std::string wire = "v1",
                               std::string codec = "") {
  return [=](RelayStream& s) {
    msg::NewVisitorConnResp resp;
    if (s.conn->WriteMsg(resp)) return;
    base::ConnPtr stream = RelayLayers(s.conn, s.announced, secretKey);
    msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(stream, wire, codec);
    msg::UDPPacket p;
    while (!rw.err && !rw.rw->ReadMsgInto(p)) {
      std::string reply = "echo:" + std::string(base::AsString(p.Content));
      p.Content = base::ToBytes(reply);
      if (rw.rw->WriteMsg(p)) break;
    }
    (void)stream->Close();  // nothing to do if closing fails
  };
}

// Refuses with `text`.
inline RelayScript Refuse(std::string text) {
  return [text](RelayStream& s) {
    msg::NewVisitorConnResp resp;
    resp.Error = text;
    (void)s.conn->WriteMsg(resp);  // the reader checks what arrives
  };
}

// Reads the announcement and then nothing, until the visitor closes the stream.
inline RelayScript Silent() {
  return [](RelayStream& s) {
    uint8_t buf[256];
    while (!s.conn->Read(buf).err) {
    }
  };
}

// A helper whose every stream is one end of an in-memory pipe; the relay's end reads the
// `NewVisitorConn` and runs the current script. The destructor closes the relay's ends and
// waits for the scripts.
class FakeHelper final : public Helper, public udpPacketCodecProvider {
 public:
  explicit FakeHelper(std::string wire = "v1", std::string codec = "")
      : wire_(std::move(wire)), codec_(std::move(codec)) {}
  ~FakeHelper() override {
    std::vector<base::ConnPtr> ends;
    {
      base::MutexLock lock(mu_);
      ends.swap(ends_);
    }
    for (auto& e : ends) (void)e->Close();  // nothing to do if closing fails
    tasks_->Wait();
  }

  void SetScript(RelayScript script) {
    base::MutexLock lock(mu_);
    script_ = std::move(script);
  }
  // The next `count` calls of ConnectServer fail with `err`.
  void FailConnects(int count, base::Error err) {
    base::MutexLock lock(mu_);
    failConnects_ = count;
    connectErr_ = std::move(err);
  }

  MsgConnResult ConnectServer() override {
    connects++;
    RelayScript script;
    {
      base::MutexLock lock(mu_);
      if (failConnects_ > 0) {
        failConnects_--;
        return {nullptr, connectErr_};
      }
      script = script_;
    }
    auto [mine, theirs] = base::NewPipe();
    {
      base::MutexLock lock(mu_);
      ends_.push_back(theirs);
    }
    tasks_->Add(1);
    base::Go(
        [this, theirs = theirs, script] {
          auto conn = msg::NewConn(theirs, msg::NewReadWriter(theirs, wire_));
          RelayStream s{conn, {}};
          if (!conn->ReadMsgInto(s.announced)) {
            announced.Send(s.announced);
            if (script) script(s);
          }
          (void)theirs->Close();  // nothing to do if closing fails
        },
        base::TaskOptions{.small = true, .group = tasks_});
    return {msg::NewConn(mine, msg::NewReadWriter(mine, wire_)), {}};
  }
  std::shared_ptr<transport::MessageTransporter> MsgTransporter() override { return nullptr; }
  std::string RunID() override { return "run-1"; }
  base::Error TransferConn(const std::string& name, base::ConnPtr) override {
    return base::Errorf("visitor [%s] not found", name);
  }
  std::shared_ptr<vnet::Controller> VNetController() override { return nullptr; }
  std::string UDPPacketCodec() override { return codec_; }

  std::atomic<int> connects{0};
  base::Chan<msg::NewVisitorConn> announced{1024};

 private:
  const std::string wire_;
  const std::string codec_;
  base::Mutex mu_;
  RelayScript script_ GUARDED_BY(mu_);
  int failConnects_ GUARDED_BY(mu_) = 0;
  base::Error connectErr_ GUARDED_BY(mu_);
  std::vector<base::ConnPtr> ends_ GUARDED_BY(mu_);
  // The relay's tasks: told Done once each has ended and let go of its stream.
  const std::shared_ptr<base::WaitGroup> tasks_ = std::make_shared<base::WaitGroup>();
};

// A completed visitor record of `type` ("stcp" or "sudp") named `name` for `serverName`.
inline std::shared_ptr<config::v1::VisitorConfigurer> Record(const std::string& name,
                                                             const std::string& type,
                                                             int64_t bindPort,
                                                             const std::string& bindAddr = "") {
  auto cfg = config::v1::NewVisitorConfigurerByType(type);
  config::v1::VisitorBaseConfig* base = cfg->GetBaseConfig();
  base->Name = name;
  base->ServerName = "secret";
  base->SecretKey = "s3cret";
  base->BindAddr = bindAddr;
  base->BindPort = bindPort;
  cfg->Complete();
  return cfg;
}

inline size_t CountLog(const vantik::log::logtest::Recorder& log, std::string_view text) {
  size_t n = 0;
  for (const std::string& line : log.writes()) n += line.find(text) != std::string::npos;
  return n;
}

// Until a line containing `text` has been logged `count` times (watchdog of real time).
inline bool WaitLog(const vantik::log::logtest::Recorder& log, std::string_view text,
                    size_t count = 1, base::Duration limit = 20s) {
  const base::Time until = base::Now() + limit;
  while (CountLog(log, text) < count) {
    if (base::Now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using base::testutil::OpenDescriptors;

}  // namespace qev::client::visitor::testutil
