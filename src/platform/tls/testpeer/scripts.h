// Scripted peers for the tests, as Python 3 programs: an NTLM-authenticating CONNECT proxy, a
// WebSocket server, an OAuth 2.0 token endpoint. A test writes one to its `TempDir` and starts
// it with `Python()`; each prints one line per finding, which the test reads from its log.
#pragma once

#include <string>

namespace qev::platform::tls::testpeer {

// The system's Python 3 (whose packages the tests install), or empty.
std::string Python();

// argv: port, user, domain, NT hash (hex of MD4 of the UTF-16LE password), expected target.
// Answers a CONNECT without credentials with 407; checks the NEGOTIATE message, sends a
// CHALLENGE, checks the AUTHENTICATE message (user, domain, NTLMv2 proof) and then answers 200
// and echoes. Prints "NEGOTIATE ok", "AUTHENTICATED" or "FAIL <why>".
extern const char kNtlmProxyScript[];

// argv: port, [cert file, key file] for TLS. Serves WebSocket at "/~!qev" only, echoing every
// binary message; prints "ORIGIN <origin>", "HOST <host>" and "BINARY <size>" per message,
// "TEXT" for a text message.
extern const char kWebSocketServerScript[];

// argv: port, mode, [cert file, key file] for TLS. Answers POSTs of the client-credentials
// grant with a fresh token "token-<n>": with "expires_in": 3600 in mode "expiring", without it
// in mode "lasting"; mode "params-only" refuses requests that carry an Authorization header.
// Prints "REQUEST <n> <form fields as sorted JSON> <Authorization header or ->".
extern const char kTokenEndpointScript[];

}  // namespace qev::platform::tls::testpeer
