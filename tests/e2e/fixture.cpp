/*
 * Builds the two ends of an end-to-end test from one `ClientSettings`: TOML text for the client
 * and matching options for a relay in the same process. `Tunnel` starts the relay first, because
 * the client's text needs its port, then makes a `Client`, whose service runs on its own task. The
 * outcome of that run travels through `result_`, published by closing `done_`. Bytes sent to a
 * proxy's public address come back through the echo callback, and tests follow progress by polling
 * the captured log, stepping a fake clock where waits are long.
 */
#include "tests/e2e/fixture.h"

#include <thread>

#include "base/bytes.h"
#include "base/format.h"
#include "base/net.h"
#include "base/strings.h"
#include "pkg/msg/udp_packet.h"
#include "platform/tls/testpeer/testpeer.h"
#include "tools/clientrun/clientrun.h"

namespace qev::e2e {

namespace {

std::string Bool(bool b) {
  return b ? "true" : "false";
}

}  // namespace

client::HandleWorkConnFunc EchoWorkConns(std::string wire, std::string udp_codec) {
  // The callback returns at once and the echo goes on in a detached task, so that task holds its
  // own copies of the connection, wire and codec.
  return [wire, udp_codec](const config::v1::ProxyBaseConfig& cfg, base::ConnPtr conn,
                           const msg::StartWorkConn&) {
    base::Go(
        [conn, udp = cfg.Type == "udp", wire, udp_codec] {
          if (udp) {
            // Every packet goes back to the address it came from.
            msg::ReadWriterResult rw = msg::NewUDPPacketReadWriter(conn, wire, udp_codec);
            msg::UDPPacket packet;
            while (!rw.err && !rw.rw->ReadMsgInto(packet)) {
              if (rw.rw->WriteMsg(packet)) break;
            }
          } else {
            uint8_t buf[16384];
            for (;;) {
              base::IoResult r = conn->Read(buf);
              // A read may deliver bytes together with an error, so the bytes are echoed before
              // `r.err` is looked at: 5 bytes that arrive with the end of the stream still go
              // back.
              if (r.n > 0 && base::WriteAll(*conn, std::span(buf, r.n)).err) break;
              if (r.err) break;
            }
          }
          (void)conn->Close();  // nothing to do if closing fails
        },
        base::TaskOptions{.small = true})
        .Detach();
    return false;
  };
}

// In TOML a key belongs to the last table header above it, so all top-level keys come before the
// first `[[proxies]]`. Strings are inserted unescaped and must not contain quotes or backslashes.
std::string ClientToml(int port, const ClientSettings& s) {
  std::string t;
  t += "serverAddr = \"127.0.0.1\"\n";
  t += "serverPort = " + std::to_string(port) + "\n";
  t += "loginFailExit = " + Bool(s.login_fail_exit) + "\n";
  if (!s.user.empty()) t += "user = \"" + s.user + "\"\n";
  // Holds plain top-level keys only: a table header here would take in the auth and transport
  // lines below, and a key repeated there would make the text invalid.
  t += s.extra;
  t += "auth.method = \"token\"\n";
  t += "auth.token = \"" + s.token + "\"\n";
  t += "transport.protocol = \"" + s.protocol + "\"\n";
  t += "transport.wireProtocol = \"" + s.wire + "\"\n";
  t += "transport.tcpMux = " + Bool(s.mux) + "\n";
  t += "transport.tls.enable = " + Bool(s.tls) + "\n";
  t += "transport.tls.disableCustomTLSFirstByte = " + Bool(!s.marker) + "\n";
  if (!s.ca_file.empty()) t += "transport.tls.trustedCaFile = \"" + s.ca_file + "\"\n";
  if (!s.server_name.empty()) t += "transport.tls.serverName = \"" + s.server_name + "\"\n";
  if (s.proxy) {
    t += "\n[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 1\nremotePort = 0\n";
  }
  if (s.udp_proxy) {
    t += "\n[[proxies]]\nname = \"dns\"\ntype = \"udp\"\nlocalPort = " +
         std::to_string(s.udp_local_port) + "\nremotePort = 0\n";
  }
  t += s.proxies;
  return t;
}

tools::relay::Options RelayOptionsFor(const ClientSettings& s) {
  const auto& pki = platform::tls::testpeer::TestPKI();
  tools::relay::Options o;
  o.transport = s.protocol;
  // QUIC brings its own streams, so `mux = true` with "quic" still gives a relay without the
  // multiplexer.
  o.mux = s.mux && s.protocol != "quic";
  // wss and quic run over TLS by definition, so the relay needs its certificate even when `s.tls`
  // is false.
  o.tls.enable = s.tls || s.protocol == "wss" || s.protocol == "quic";
  o.tls.cert_file = pki.server_cert_file;
  o.tls.key_file = pki.server_key_file;
  // Not `s.token`: a test can give the client a token that differs from the relay's.
  o.token = std::string(kToken);
  o.udp_packet_codec = s.udp_codec;
  o.quiet = true;
  return o;
}

Client::Client(const std::string& toml, base::Clock* clock,
               const std::function<void(client::ServiceOptions&)>& adjust) {
  tools::clientrun::LoadResult loaded = tools::clientrun::LoadServiceOptions(toml);
  if (loaded.err) {
    // A failed construction looks like a finished run: `service_` stays null, `Done()` is true and
    // `Wait` returns this error without a `Start`.
    result_ = loaded.err;
    done_.Close();
    return;
  }
  loaded.options.HandleWorkConnCb =
      EchoWorkConns(loaded.options.Common->Transport.WireProtocol, "");
  loaded.options.Clock = clock;
  // Runs after the defaults are set, so it can replace the echo callback or the clock.
  if (adjust) adjust(loaded.options);
  client::Service::Result made = client::Service::NewService(std::move(loaded.options));
  if (made.err) {
    result_ = made.err;
    done_.Close();
    return;
  }
  service_ = made.service;
}

Client::~Client() {
  // Closing comes first because `Join` waits for `Run` to return. The join must finish before the
  // members go, since the task uses `this`.
  if (service_) service_->Close();
  if (task_.Joinable()) task_.Join();
}

void Client::Start(const base::Context& ctx) {
  if (!service_) return;
  task_ = base::Go([this, ctx] {
    // `result_` is written before `done_` closes and `Wait` reads it only after that, so it needs
    // no lock.
    result_ = service_->Run(ctx);
    done_.Close();
  });
}

base::Error Client::Wait(base::Duration limit) {
  // On time-out `Run` may still be about to write `result_`, so it is left unread.
  if (!done_.WaitFor(limit)) return base::NewError("Run did not return");
  return result_;
}

std::string EchoThrough(const std::string& addr, std::string_view text) {
  base::DialOptions dial;
  dial.timeout = std::chrono::seconds(10);
  base::ConnResult c = base::DialTCP(addr, dial);
  if (c.err) return c.err.Text();
  // fails only when closed or without deadlines
  (void)c.conn->SetDeadline(base::Now() + std::chrono::seconds(30));
  if (base::Error err = base::WriteAll(*c.conn, base::AsBytes(text)).err) return err.Text();
  // The size fixes how much is read: "again" needs exactly 5 bytes, and the read ends there
  // without waiting for the peer to close.
  std::string got(text.size(), '\0');
  base::IoResult r =
      base::ReadFull(*c.conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  (void)c.conn->Close();  // nothing to do if closing fails
  if (r.err) return r.err.Text();
  return got;
}

size_t CountLog(const vantik::log::logtest::Recorder& log, std::string_view text) {
  size_t n = 0;
  // A line counts once however often it contains `text`.
  for (const std::string& line : log.writes()) n += line.find(text) != std::string::npos;
  return n;
}

bool WaitLog(const vantik::log::logtest::Recorder& log, std::string_view text, size_t count,
             base::Duration limit, std::source_location where) {
  // Counts from the start of the log, not from this call: to see a second registration, wait for
  // 2.
  return WaitUntil([&] { return CountLog(log, text) >= count; },
                   base::Sprintf("%d lines with %q", count, text), limit, where);
}

bool StepUntil(base::FakeClock& clock, const std::function<bool()>& done, base::Duration step,
               base::Duration limit) {
  const base::Time watchdog = base::Now() + 2 * kWatchdog;  // many steps, each a short wait
  base::Duration passed{};
  int armed_polls = 0;  // polls in a row that found a timer armed
  while (!done()) {
    // Checked before each step, so with 100 ms steps and a 60 s limit the clock may reach 60.1 s
    // before this gives up.
    if (passed > limit || base::Now() > watchdog) return false;
    armed_polls = clock.PendingTimers() == 0 ? 0 : armed_polls + 1;
    // A loop may arm a timer for a moment while it is busy; only one that stays armed for a
    // few milliseconds is a loop that waits.
    if (armed_polls < 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Starts the count afresh, so the code woken by this step gets at least four 1 ms sleeps to
    // react and arm its next timer. Otherwise fake time could run ahead of it and stretch the
    // waits a test measures.
    armed_polls = 0;
    clock.Advance(step);
    passed += step;
  }
  return true;
}

Tunnel::Tunnel(ClientSettings settings) : Tunnel(std::move(settings), TunnelOptions{}) {}

Tunnel::Tunnel(ClientSettings settings, TunnelOptions options)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      log_(base::Now()),
      relay_([this] {
        // Reads `settings_` and `options_`, which must therefore stay declared before `relay_`.
        tools::relay::Options o = RelayOptionsFor(settings_);
        if (options_.relay) options_.relay(o);
        return o;
      }()) {
  relay_.SetFaults(options_.faults);
}

Tunnel::~Tunnel() {
  // The client goes while the relay is still up; the other way round it would see a lost session
  // and try to log in again.
  client_.reset();
  relay_.Stop();
}

testing::AssertionResult Tunnel::Prepare() {
  if (base::Error err = relay_.Start()) {
    return testing::AssertionFailure() << "the relay did not start: " << err.Text();
  }
  const bool local = options_.local_services;
  const auto& adjust = options_.adjust;
  client_ = std::make_unique<Client>(ClientToml(relay_.Port(), settings_), options_.clock,
                                     [local, &adjust](client::ServiceOptions& o) {
                                       // Clears the echo callback that `Client` has just set; the
                                       // test's own `adjust` comes after and has the last word.
                                       if (local) o.HandleWorkConnCb = nullptr;
                                       if (adjust) adjust(o);
                                     });
  // Before `Start`, a closed `done_` can only mean that construction failed, so `Wait` returns at
  // once.
  if (client_->Done()) {
    return testing::AssertionFailure() << "the client was not made: " << client_->Wait().Text();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Tunnel::Start() {
  testing::AssertionResult prepared = Prepare();
  if (prepared) client_->Start(options_.ctx);
  return prepared;
}

testing::AssertionResult Tunnel::StartUntil(std::string_view line, std::source_location where) {
  testing::AssertionResult started = Start();
  if (!started) return started;
  const auto logged = [&] { return CountLog(log(), line) > 0; };
  // Also stops when `Run` ends, so a refused login fails quickly instead of using up the watchdog.
  if (!WaitUntil([&] { return logged() || client_->Done(); }, base::Sprintf("%q", line), kWatchdog,
                 where)) {
    return testing::AssertionFailure() << "no line with \"" << line << "\"";
  }
  // The log decides, not `Done()`: a run that logged the line and then ended still counts as
  // started.
  if (!logged()) {
    return testing::AssertionFailure()
           << "Run ended before a line with \"" << line << "\": " << client_->Wait().Text();
  }
  return testing::AssertionSuccess();
}

}  // namespace qev::e2e
