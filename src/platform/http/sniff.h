// The content type of a body from its first bytes, by the sniffing rules of web browsers
// (HTML and XML markers, document, image, font and archive signatures, text or binary): what a
// server sends when a handler sets no Content-Type. At most the first 512 bytes are looked at;
// "text/plain; charset=utf-8" for text, "application/octet-stream" when nothing fits. Pure.
#pragma once

#include <string>
#include <string_view>

namespace qev::platform::http {

std::string DetectContentType(std::string_view data);

}  // namespace qev::platform::http
