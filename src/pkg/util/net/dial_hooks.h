// The tunnel client's own hooks for its connection to the relay server (hooks of
// vantik/net's DialContext): the one-byte marker written before a TLS handshake, and the
// WebSocket handshake that makes the tunnel travel in WebSocket messages.
//
// The marker hook holds only its two flags. The WebSocket hook fills in its scheme word and
// host on its first run and keeps them, so a caller builds a new hook for every dial; a shared
// hook is still safe to run from several dials at once.
#pragma once

#include <cstdint>
#include <string>

#include "vantik/net/dial.h"

namespace qev::util::net {

// Written before the TLS handshake, so that the relay server can tell TLS from the other
// protocols on its port.
inline constexpr uint8_t CustomTLSFirstByte = 0x17;

// Writes the marker in one write when TLS is in use and the marker is not switched off;
// otherwise passes the connection on unchanged.
vantik::net::AfterHookFunc DialHookCustomTLSHeadByte(bool enableTLS, bool disableCustomTLSHeadByte);

// Runs a WebSocket client handshake for "<scheme>://<host>/~!qev" over the connection: the
// scheme is "ws" unless `protocol` is exactly "wss", an empty host is the dial's target. No TLS
// is added here. The handshake gets what is left of the dial's time-out.
vantik::net::AfterHookFunc DialHookWebsocket(std::string protocol, std::string host);

}  // namespace qev::util::net
