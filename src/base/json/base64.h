// Standard Base64 (RFC 4648 section 4, with padding), the JSON form of byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qev::base::json {

// Appends the Base64 text of `data`, padded with "=" to a multiple of four characters.
void AppendBase64(std::string& out, std::span<const uint8_t> data);

// Decodes padded standard Base64 into `*out` (replacing it). Line feeds and carriage returns are
// skipped; any other byte outside the alphabet, missing or misplaced padding, or text after the
// padding fails with "illegal base64 data at input byte N" (N the offset of the fault), leaving
// `*out` unspecified.
Error DecodeBase64(std::string_view text, std::vector<uint8_t>* out);

}  // namespace qev::base::json
