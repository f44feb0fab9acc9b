// Key derivation: PBKDF2 with HMAC-SHA1 (RFC 8018) and HKDF with SHA-256 (RFC 5869).
//
// Pure computations; safe from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace qev::base::crypto {

// PBKDF2-HMAC-SHA1 of `password` and `salt` with `iterations` rounds (at least 1), `length`
// bytes of output. An empty password is allowed.
std::vector<uint8_t> Pbkdf2HmacSha1(std::span<const uint8_t> password,
                                    std::span<const uint8_t> salt, unsigned iterations,
                                    size_t length);

// HKDF-SHA256 (extract then expand) of the input key material `ikm` with `salt` and `info`,
// filling `out`. Fails when `out` is longer than 255 * 32 bytes, the most HKDF can produce.
Error HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

}  // namespace qev::base::crypto
