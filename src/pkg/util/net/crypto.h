// Protected read-writers of the control stream and of work connections.
//
// `NewCryptoReadWriter` joins an AES-128-CFB reader and writer (vantik/crypto) over one stream;
// `NewAEADCryptoReadWriter` joins an AEAD stream reader and writer keyed by the wire v2 control
// keys, chosen by role. Neither closes anything and neither has deadlines: `Close` does nothing
// and the deadline setters report kErrDeadlineNotSupported; the owner keeps closing the stream.
// Each keeps the stream alive. One reading task and one writing task at most.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/conn.h"
#include "base/error.h"

namespace qev::util::net {

// A stream over `stream` whose reads are decrypted and whose writes are encrypted with `key`
// (AES-128-CFB, one random IV per direction). Fails only when no IV can be drawn.
base::Error NewCryptoReadWriter(base::ConnPtr stream, std::string_view key, base::ConnPtr* out);

enum AEADRole : int {
  AEADRoleClient = 1,  // writes with the client-to-server key, reads with the other
  AEADRoleServer = 2,  // the reverse
};

inline const base::Error kErrInvalidAEADRole = base::NewError("invalid aead crypto role");

using ControlKey = std::array<uint8_t, 32>;

// One control key: HKDF-SHA256 of the token's bytes (`key`), salted with the transcript hash,
// with the info controlKeyLabel + algorithm + " " + direction.
base::Error deriveAEADControlKey(std::span<const uint8_t> key, std::string_view algorithm,
                                 std::span<const uint8_t> transcriptHash,
                                 std::string_view direction, ControlKey* out);

// Both control keys, client-to-server first.
base::Error deriveAEADControlKeys(std::span<const uint8_t> key, std::string_view algorithm,
                                  std::span<const uint8_t> transcriptHash, ControlKey* c2s,
                                  ControlKey* s2c);

// An AEAD-protected stream over `stream`: derives both control keys, picks them by `role`
// (checked after the derivation), then builds the reader and the writer with the default frame
// size.
base::Error NewAEADCryptoReadWriter(base::ConnPtr stream, std::span<const uint8_t> key, int role,
                                    std::string_view algorithm,
                                    std::span<const uint8_t> transcriptHash, base::ConnPtr* out);

}  // namespace qev::util::net
