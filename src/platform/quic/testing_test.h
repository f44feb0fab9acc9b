// Test support: a CA with a server certificate for "quic.test" and 127.0.0.1, settings for both
// sides, and a connected client/server pair over loopback.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/quic/certgen.h"
#include "platform/quic/quic.h"

namespace qev::platform::quic::testing {

struct TestPKI {
  PEMPair ca;
  PEMPair server;
  PEMPair other_ca;
  PEMPair client;  // issued by `ca`
};
// Made once per test binary (RSA keys take a while).
const TestPKI& PKI();

inline const char* kALPN = "qev";

TLSSettings ServerTLS();
// Verifies the server against the test CA under the name "quic.test".
TLSSettings ClientTLS();

struct Pair {
  ListenerPtr listener;
  ConnectionPtr client;
  ConnectionPtr server;
};
// A listener on 127.0.0.1 and a client connected to it, with the server side accepted.
Pair Connect(const Config& client_cfg = {}, const Config& server_cfg = {});

}  // namespace qev::platform::quic::testing
