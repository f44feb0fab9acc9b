// Private to the crypto module: one-time libsodium start-up.
#pragma once

namespace qev::base::crypto {

// Runs sodium_init once (idempotent, thread-safe); false when no entropy source exists.
bool SodiumReady();

}  // namespace qev::base::crypto
