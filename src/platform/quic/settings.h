// Settings of a QUIC endpoint: its TLS side (`TLSSettings`) and its transport side (`Config`).
//
// Plain values, copied into every connection made with them; the files they name are read when
// a connection or listener is made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"

namespace qev::platform::quic {

// TLS 1.3 settings of one side of a QUIC connection.
struct TLSSettings {
  // The certificate chain and private key this side presents, from PEM files or PEM text (text
  // wins when both are set). A server needs one; a client presents one when it has both parts.
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;

  // Trusted roots for checking the peer: a PEM file, PEM text, and/or the system's store.
  std::string ca_file;
  std::string ca_pem;
  bool use_system_roots = false;

  // Client: check the server's certificate chain against the roots and its name against
  // `server_name`; when false any certificate is taken. Server: when roots are given, every
  // client must present a certificate that chains to them.
  bool verify_peer = true;

  // Client: the name the server's certificate must carry. It goes out as SNI only when it is a
  // host name: an IP literal (or an address with a port) is never sent.
  std::string server_name;

  // Application protocols, in order of preference. A connection succeeds only when both sides
  // agree on one of them.
  std::vector<std::string> alpn;
};

// Transport settings. Zero values mean the defaults given.
struct Config {
  // How long the handshake may take in all (default 10 s).
  base::Duration handshake_timeout{};
  // A connection without any packet from the peer for this long ends (default 30 s). The
  // smaller of both sides' values applies.
  base::Duration max_idle_timeout{};
  // Sends a ping after this long without traffic, so that an idle connection stays up; zero
  // sends none.
  base::Duration keep_alive_period{};
  // How many streams the peer may have open at once (default 100; negative: none). Credit for a
  // stream comes back once both sides are done with it.
  int64_t max_incoming_streams = 0;
};

}  // namespace qev::platform::quic
