// PROXY protocol headers from the addresses of a connection or datagram (platform/proxyproto
// has the formats).
//
// The version is 1 when asked for exactly "v1", else 2; the command is PROXY. The transport is
// TCP when both addresses are TCP ones, UDP when both are UDP ones, unspecified otherwise; over
// IPv4 when both IPs are IPv4, else over IPv6 with an IPv4 address in IPv4-mapped form. Version 1
// describes TCP only and gives "PROXY UNKNOWN\r\n" for the rest. Pure functions.
#pragma once

#include <string_view>
#include <vector>

#include "base/addr.h"
#include "base/error.h"
#include "platform/proxyproto/proxyproto.h"

namespace qev::util::net {

platform::proxyproto::Header BuildProxyProtocolHeaderStruct(const base::Addr& src,
                                                            const base::Addr& dst,
                                                            std::string_view version);

// The header's bytes; a failure reads "failed to write proxy protocol header: <cause>".
base::Error BuildProxyProtocolHeader(const base::Addr& src, const base::Addr& dst,
                                     std::string_view version, std::vector<uint8_t>* out);

}  // namespace qev::util::net
