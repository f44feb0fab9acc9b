// A SOCKS5 client over a connection that is already open to the proxy (RFC 1928, with the
// user name and password method of RFC 1929 when credentials are given).
//
// `Connect` offers "no authentication", plus "user name and password" when `auth` is given,
// then asks the proxy to CONNECT to `target` ("host:port"). Host names go to the proxy as names:
// the proxy resolves them. On success the connection carries the tunnel from the next byte on.
// Failures read "socks connect tcp <proxy>-><target>: <reason>".
//
// The connection's deadlines bound the exchange; the function keeps no state.
#pragma once

#include <string>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"

namespace qev::platform::socks5 {

struct Auth {
  std::string user;
  std::string password;
};

base::Error Connect(base::Conn& conn, std::string_view target, const Auth* auth);

}  // namespace qev::platform::socks5
