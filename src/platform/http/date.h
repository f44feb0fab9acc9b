// HTTP dates ("Mon, 02 Jan 2006 15:04:05 GMT", RFC 9110's preferred form), for Date,
// Last-Modified and If-Modified-Since. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace qev::platform::http {

std::string FormatHTTPDate(base::Time t);
// The preferred form only; nullopt for anything else.
std::optional<base::Time> ParseHTTPDate(std::string_view text);

}  // namespace qev::platform::http
