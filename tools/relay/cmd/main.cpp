// qevs-relay: the relay test peer as a program of its own, for the demo and for tests that start
// it as a separate process. It listens until it receives SIGINT or SIGTERM. Built with
// sanitizers, it ends with code 1 when a task outlives the relay.
//
//   qevs-relay --addr 127.0.0.1:7000 --token secret [--transport tcp|websocket|wss|kcp|quic]
//              [--no-mux] [--tls [--cert FILE --key FILE]] [--scope HeartBeats|NewWorkConns]
//              [--public-host HOST] [--udp-codec binary-v1] [--src-ip IP] [--quiet]
//              [--login-error TEXT] [--login-delay SECONDS] [--login-silent]
//              [--drop-after-login]
//              [--new-proxy once|twice|never|refuse] [--new-proxy-error TEXT]
//              [--new-proxy-delay SECONDS] [--ignore-ping] [--pong-error TEXT]
//              [--nathole-sender proxy|visitor] [--nathole-send-delay-ms N]
//              [--nathole-read-timeout-ms N] [--nathole-ttl N]
//              [--nathole-send-random-ports N] [--nathole-listen-random-ports N]
//              [--max-pool-count N]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/exit_check.h"
#include "tools/relay/relay.h"

namespace {

using qev::tools::relay::Faults;
using qev::tools::relay::Options;

int Usage(const char* why) {
  std::fprintf(stderr, "qevs-relay: %s (see the comment at the top of main.cpp)\n", why);
  return 2;
}

bool ParseProxyAnswer(std::string_view v, Faults::ProxyAnswer* out) {
  if (v == "once")
    *out = Faults::ProxyAnswer::kOnce;
  else if (v == "twice")
    *out = Faults::ProxyAnswer::kTwice;
  else if (v == "never")
    *out = Faults::ProxyAnswer::kNever;
  else if (v == "refuse")
    *out = Faults::ProxyAnswer::kRefuse;
  else
    return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  Faults faults;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    auto seconds = [&](qev::base::Duration* out) {
      std::string v;
      if (!value(&v)) return false;
      *out = std::chrono::seconds(std::atoll(v.c_str()));
      return true;
    };
    std::string v;
    bool ok = true;
    if (flag == "--addr")
      ok = value(&opts.addr);
    else if (flag == "--transport")
      ok = value(&opts.transport);
    else if (flag == "--no-mux")
      opts.mux = false;
    else if (flag == "--tls")
      opts.tls.enable = true;
    else if (flag == "--cert")
      ok = value(&opts.tls.cert_file);
    else if (flag == "--key")
      ok = value(&opts.tls.key_file);
    else if (flag == "--token")
      ok = value(&opts.token);
    else if (flag == "--scope")
      ok = value(&v), opts.additional_scopes.push_back(v);
    else if (flag == "--public-host")
      ok = value(&opts.public_host);
    else if (flag == "--udp-codec")
      ok = value(&opts.udp_packet_codec);
    else if (flag == "--src-ip")
      ok = value(&opts.reported_src_ip);
    else if (flag == "--quiet")
      opts.quiet = true;
    else if (flag == "--login-error")
      ok = value(&faults.login_error);
    else if (flag == "--login-delay")
      ok = seconds(&faults.login_delay);
    else if (flag == "--login-silent")
      faults.login_silent = true;
    else if (flag == "--drop-after-login")
      faults.drop_after_login = true;
    else if (flag == "--new-proxy")
      ok = value(&v) && ParseProxyAnswer(v, &faults.new_proxy);
    else if (flag == "--new-proxy-error")
      ok = value(&faults.new_proxy_error);
    else if (flag == "--new-proxy-delay")
      ok = seconds(&faults.new_proxy_delay);
    else if (flag == "--ignore-ping")
      faults.ignore_ping = true;
    else if (flag == "--pong-error")
      ok = value(&faults.pong_error);
    else if (flag == "--nathole-sender")
      ok = value(&opts.nat_hole.sender);
    else if (flag == "--nathole-send-delay-ms")
      ok = value(&v), opts.nat_hole.send_delay_ms = std::atoll(v.c_str());
    else if (flag == "--nathole-read-timeout-ms")
      ok = value(&v), opts.nat_hole.read_timeout_ms = std::atoll(v.c_str());
    else if (flag == "--nathole-ttl")
      ok = value(&v), opts.nat_hole.ttl = std::atoll(v.c_str());
    else if (flag == "--nathole-send-random-ports")
      ok = value(&v), opts.nat_hole.send_random_ports = std::atoll(v.c_str());
    else if (flag == "--nathole-listen-random-ports")
      ok = value(&v), opts.nat_hole.listen_random_ports = std::atoll(v.c_str());
    else if (flag == "--max-pool-count")
      ok = value(&v), opts.max_pool_count = std::atoll(v.c_str());
    else
      return Usage(("unknown flag " + std::string(flag)).c_str());
    if (!ok) return Usage(("bad value for " + std::string(flag)).c_str());
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qev::tools::relay::Relay relay(opts);
  relay.SetFaults(faults);
  if (qev::base::Error err = relay.Start()) {
    std::fprintf(stderr, "qevs-relay: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("relay listening on %s\n", relay.Addr().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  relay.Stop();
  return qev::base::CheckTasksAtExit(0);
}
