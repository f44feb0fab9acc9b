// NTLM messages for HTTP proxy authentication: the NEGOTIATE message a client opens with, and
// the AUTHENTICATE message it builds from the proxy's CHALLENGE with its user name and password
// (NTLMv2 responses, MD4 and HMAC-MD5).
//
// Message layout (all integers little-endian; a "field" is length (2), maximum length (2) and
// offset (4) of a part of the payload):
//   NEGOTIATE     "NTLMSSP\0", type 1 (4), flags (4), domain field, workstation field
//   CHALLENGE     "NTLMSSP\0", type 2 (4), target name field, flags (4), server challenge (8),
//                 reserved (8), target information field, [version (8)], payload
//   AUTHENTICATE  "NTLMSSP\0", type 3 (4), LM response field, NT response field, domain field,
//                 user field, workstation field, session key field, flags (4), payload
// A user name written "DOMAIN\user" authenticates as `user` of `DOMAIN`; otherwise the domain
// is empty. Strings are UTF-16LE when the proxy agreed to Unicode.
//
// The functions keep no state and may be called from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qev::platform::ntlm {

// A NEGOTIATE message with an empty domain and an empty workstation.
base::Bytes NewNegotiateMessage();

struct [[nodiscard]] AuthenticateResult {
  base::Bytes message;
  base::Error err;
};

// The AUTHENTICATE message answering `challenge`. Fails with "ntlm: ..." for a challenge that
// is not a well-formed CHALLENGE message.
AuthenticateResult ProcessChallenge(std::span<const uint8_t> challenge, std::string_view user,
                                    std::string_view password);

// What a client draws for each AUTHENTICATE message: its own challenge and, when the proxy
// sends no time stamp, the time (100 ns since 1601-01-01 UTC).
struct Nonce {
  std::array<uint8_t, 8> client_challenge{};
  uint64_t filetime = 0;
};
AuthenticateResult ProcessChallengeWith(std::span<const uint8_t> challenge, std::string_view user,
                                        std::string_view password, const Nonce& nonce);

}  // namespace qev::platform::ntlm
