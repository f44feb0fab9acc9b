// Serving files over HTTP from a `FileSystem` (fs.h).
//
// `FileServer` answers the request path (cleaned) with the file of that name: its bytes with a
// Content-Type from its extension (else from its first bytes), Content-Length and
// Last-Modified, 304 for an unchanged file under If-Modified-Since, one byte range (206; 416
// when it lies outside the file; several ranges get the whole file); a folder with its
// "index.html" when it has one, else a listing of its entries as links. Folder paths end with a
// slash: a folder without one and a file with one are redirected (301), and so is a path
// ending in "/index.html" to its folder. A missing file is 404 "404 page not found", one that may
// not be read 403 "403 Forbidden", any other failure 500.
//
// `StripPrefix` hands on the request with `prefix` taken off its path; a path without it gets
// 404. Both handlers keep no state of their own beside the file system.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/fs.h"
#include "platform/http/handler.h"

namespace qev::platform::http {

HandlerPtr FileServer(FileSystemPtr fs);
HandlerPtr StripPrefix(std::string prefix, HandlerPtr h);

// The content type of a file name's extension (".css" gives "text/css; charset=utf-8"), empty
// when it is not known.
std::string TypeByExtension(std::string_view name);

}  // namespace qev::platform::http
