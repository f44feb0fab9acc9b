// Text primitives of the JSON writer, for the encoder and for callers that build JSON by hand.
// All functions append to `out` and are pure otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qev::base::json {

// `text` as a JSON string: ", \ and control characters escaped (\n \r \t \b \f, else \u00XX),
// <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029, and every byte that is
// not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view text);

// A float of `bits` 64 or 32 in the shortest form that reads back: plain decimals ("7000",
// "0.000001", "1.5") from 1e-6 to below 1e21, else exponent form ("1e+21", "1e-7"). NaN and the
// infinities give UnsupportedValueError and append nothing.
Error AppendFloat(std::string& out, double value, int bits);

// One valid JSON value `text` without insignificant white space, with <, >, &, U+2028 and U+2029
// inside strings escaped as AppendString does. Text that is not exactly one valid value gives its
// SyntaxError and appends nothing.
Error AppendCompact(std::string& out, std::string_view text);

}  // namespace qev::base::json
