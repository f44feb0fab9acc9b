// Cryptographically strong random bytes from the operating system (through libsodium).
//
// Safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace qev::base::crypto {

// Fills `out` with random bytes. Fails only when the system's random source cannot be opened.
Error RandomBytes(std::span<uint8_t> out);

}  // namespace qev::base::crypto
