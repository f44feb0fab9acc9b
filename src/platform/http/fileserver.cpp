/*
 * Turns a request path into a file's bytes, a folder listing, a redirect or an error answer.
 * FileServerHandler cleans the path and passes both the cleaned name and the request to ServeFile,
 * which opens the name, redirects when the URL's trailing slash does not fit what was found, and
 * swaps a folder for its index page if it can. DirList or ServeContent then writes the answer.
 * Headers have to be complete before WriteHeader or the first Write, so the conditional and range
 * checks come before any of the body.
 */
#include "platform/http/fileserver.h"

#include <algorithm>
#include <vector>

#include "base/bytes.h"
#include "base/conn.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/http/date.h"
#include "platform/http/router.h"
#include "platform/http/sniff.h"

namespace qev::platform::http {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

// The client gets a fixed text for the kind of failure; the error's own text, which may name a
// path, is not sent.
void ServeError(ResponseWriter& w, const base::Error& err) {
  if (IsNotExist(err)) {
    Error(w, "404 page not found", 404);
  } else if (base::Is(err, base::kErrPermission)) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// A redirect relative to the request's own path, the query kept.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  Redirect(w, std::move(location), 301);
}

// Trailing slashes go first, so "/a.txt/" gives "a.txt". The root keeps its single slash through
// the loop and then gives an empty name.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Quotes are replaced too because DirList puts the result inside a double-quoted attribute.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// HTTP dates hold whole seconds. Without this rounding, a file changed at 10.7 s would look newer
// than the 10 s that the client sends back, and would be sent again in full.
base::Time Seconds(base::Time t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Whether the file is unchanged since the client's copy.
bool NotModified(const Request& r, base::Time mod) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  // A zero time means that the modification time is not known, so nothing can be said about the
  // client's copy.
  if (base::IsZero(mod)) return false;
  std::optional<base::Time> since = ParseHTTPDate(GetHeader(r.header, "If-Modified-Since"));
  return since && Seconds(mod) <= *since;
}

// ServeContent has already set Content-Type when it calls this. A 304 has no body, so the headers
// that describe one are removed before the status goes out.
void WriteNotModified(ResponseWriter& w) {
  DelHeader(w.Header(), "Content-Type");
  DelHeader(w.Header(), "Content-Length");
  w.WriteHeader(304);
}

void DirList(ResponseWriter& w, File& dir) {
  File::ReadDirResult listed = dir.ReadDir();
  if (listed.err) {
    Error(w, "Error reading directory", 500);
    return;
  }
  // Sorting by name, byte by byte, keeps the listing independent of the order in which the file
  // system returns entries.
  std::sort(listed.entries.begin(), listed.entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const FileInfo& e : listed.entries) {
    std::string name = e.is_dir ? e.name + "/" : e.name;
    // The name is escaped for two readers in turn: first as a URL path, then, in the Sprintf
    // below, as HTML. The visible text needs only the second step.
    std::string href = EscapePath(name);
    // A first element with a colon would read as a scheme.
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
    page += base::Sprintf("<a href=\"%s\">%s</a>\n", HTMLEscape(href), HTMLEscape(name));
  }
  page += "</pre>\n";
  SetHeader(w.Header(), "Content-Type", "text/html; charset=utf-8");
  (void)w.Write(base::AsBytes(page));  // the client may be gone
}

// An offset and a byte count, unlike the header, which gives the first and last byte.
struct Range {
  int64_t start = 0, length = 0;
};
// Decides the status in ServeContent: kNone sends the whole file with 200, kOne a part with 206,
// kUnsatisfiable a 416. ParseRange writes its out parameter only for kOne.
enum class RangeKind { kNone, kOne, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes; several ranges, or a header that does not
// parse, are taken as none.
RangeKind ParseRange(std::string_view header, int64_t size, Range* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.empty() || !header.starts_with(kPrefix)) return RangeKind::kNone;
  std::string_view spec = base::TrimSpace(header.substr(kPrefix.size()));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  auto number = [](std::string_view t, int64_t* v) {
    t = base::TrimSpace(t);
    // Eighteen digits always fit into int64_t, so the loop cannot overflow. A longer number counts
    // as one that does not parse.
    if (t.empty() || t.size() > 18) return false;
    int64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    *v = n;
    return true;
  };
  std::string_view first = spec.substr(0, dash), last = spec.substr(dash + 1);
  int64_t a = 0, b = 0;
  if (base::TrimSpace(first).empty()) {
    // The last b bytes.
    if (!number(last, &b)) return RangeKind::kNone;
    if (b == 0) return RangeKind::kUnsatisfiable;
    // A suffix longer than the file means all of it. With size 5, "bytes=-2" gives start 3 and
    // length 2, and "bytes=-9" gives start 0 and length 5.
    b = std::min(b, size);
    *out = {size - b, b};
    return RangeKind::kOne;
  }
  if (!number(first, &a)) return RangeKind::kNone;
  // Offsets count from 0, so a start equal to the size is already past the last byte.
  if (a >= size) return RangeKind::kUnsatisfiable;
  int64_t end = size - 1;
  if (!base::TrimSpace(last).empty()) {
    if (!number(last, &b) || b < a) return RangeKind::kNone;
    // The last byte is inclusive and limited to the file. With size 5, "bytes=1-3" gives length 3,
    // and "bytes=3-99" ends at 4 and gives length 2.
    end = std::min(b, size - 1);
  }
  *out = {a, end - a + 1};
  return RangeKind::kOne;
}

void ServeContent(ResponseWriter& w, const Request& r, const FileInfo& info, File& f) {
  Headers& h = w.Header();
  // A Content-Type already present in the response headers is kept.
  if (!HasHeader(h, "Content-Type")) {
    std::string type = TypeByExtension(info.name);
    if (type.empty()) {
      std::string head(512, '\0');
      base::IoResult got = base::ReadFull(f, base::AsWritableBytes(head));
      // A file shorter than 512 bytes must not be judged with the zero bytes that filled the
      // buffer.
      head.resize(got.n);
      // Reading the head moved the file position; without going back, the body would lack those
      // bytes.
      if (base::Error err = f.Seek(0)) {
        Error(w, "seeker can't seek", 500);
        return;
      }
      type = DetectContentType(head);
    }
    SetHeader(h, "Content-Type", type);
  }
  if (!base::IsZero(info.mod_time)) SetHeader(h, "Last-Modified", FormatHTTPDate(info.mod_time));
  // This comes before the range is looked at, so an unchanged file gets 304 even when the request
  // asks for a part.
  if (NotModified(r, info.mod_time)) {
    WriteNotModified(w);
    return;
  }
  SetHeader(h, "Accept-Ranges", "bytes");
  int status = 200;
  Range range{0, info.size};
  switch (ParseRange(GetHeader(r.header, "Range"), info.size, &range)) {
    case RangeKind::kNone:
      break;
    case RangeKind::kOne:
      status = 206;
      SetHeader(
          h, "Content-Range",
          base::Sprintf("bytes %d-%d/%d", range.start, range.start + range.length - 1, info.size));
      break;
    case RangeKind::kUnsatisfiable:
      SetHeader(h, "Content-Range", base::Sprintf("bytes */%d", info.size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
  }
  if (range.start > 0) {
    if (base::Error err = f.Seek(range.start)) {
      ServeError(w, err);
      return;
    }
  }
  SetHeader(h, "Content-Length", std::to_string(range.length));
  w.WriteHeader(status);
  // A HEAD answer has the same status and Content-Length as the GET would, but no body.
  if (r.method == "HEAD") return;
  std::vector<uint8_t> buf(32 * 1024);
  int64_t left = range.length;
  while (left > 0) {
    // The last read is cut to what remains, so the body cannot exceed the announced
    // Content-Length. A range of 40000 bytes needs at least two reads, of at most 32768 and then
    // 7232 bytes.
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    base::IoResult got = f.Read(std::span(buf.data(), want));
    // Bytes that arrive together with a read error are still written. The status is already out by
    // now, so a failure can only end the body early.
    if (got.n > 0 && w.Write(std::span(buf.data(), got.n)).err) return;
    left -= static_cast<int64_t>(got.n);
    if (got.err) return;
  }
}

void ServeFile(ResponseWriter& w, const Request& r, FileSystem& fs, std::string name) {
  // Decided from the URL alone, before anything is opened, so it applies whether or not the page
  // exists.
  if (r.path.ends_with(kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }
  OpenResult opened = fs.Open(name);
  if (opened.err) {
    ServeError(w, opened.err);
    return;
  }
  FilePtr f = std::move(opened.file);
  File::StatResult st = f->Stat();
  if (st.err) {
    ServeError(w, st.err);
    return;
  }
  const std::string& url = r.path;
  // Relative links in a page resolve against the last slash of its URL, so a folder must be shown
  // under a path that ends in one: "/sub" is sent to "sub/".
  if (st.info.is_dir && !url.ends_with('/')) {
    LocalRedirect(w, r, std::string(BaseName(url)) + "/");
    return;
  }
  if (!st.info.is_dir && url.ends_with('/')) {
    // Seen from "/a.txt/", the target "../a.txt" resolves to "/a.txt".
    LocalRedirect(w, r, "../" + std::string(BaseName(url)));
    return;
  }
  if (st.info.is_dir) {
    // Taking off a trailing slash keeps the root from becoming "//index.html".
    std::string index =
        (name.ends_with('/') ? name.substr(0, name.size() - 1) : name) + std::string(kIndexPage);
    // An index page that cannot be opened is no error here; the folder is listed instead.
    if (OpenResult page = fs.Open(index); !page.err) {
      File::StatResult pst = page.file->Stat();
      if (!pst.err && !pst.info.is_dir) {
        // The file and its info are replaced together, because ServeContent takes type, size and
        // date from the info and the bytes from the file.
        f = std::move(page.file);
        st = pst;
      }
    }
  }
  // Asked again because st may describe the index page by now.
  if (st.info.is_dir) {
    if (NotModified(r, st.info.mod_time)) {
      WriteNotModified(w);
      return;
    }
    if (!base::IsZero(st.info.mod_time)) {
      SetHeader(w.Header(), "Last-Modified", FormatHTTPDate(st.info.mod_time));
    }
    DirList(w, *f);
    return;
  }
  ServeContent(w, r, st.info, *f);
}

class FileServerHandler final : public Handler {
 public:
  explicit FileServerHandler(FileSystemPtr fs) : fs_(std::move(fs)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override {
    Request req = r;
    if (!req.path.starts_with('/')) req.path = "/" + req.path;
    std::string name = CleanPath(req.path);
    // Only the name to open loses its slash; req.path keeps it, since the redirects in ServeFile
    // depend on it.
    if (name.size() > 1 && name.ends_with('/')) name.pop_back();
    ServeFile(w, req, *fs_, std::move(name));
  }

 private:
  FileSystemPtr fs_;
};

}  // namespace

HandlerPtr FileServer(FileSystemPtr fs) {
  return std::make_shared<FileServerHandler>(std::move(fs));
}

HandlerPtr StripPrefix(std::string prefix, HandlerPtr h) {
  return HandlerFunc([prefix = std::move(prefix), h](ResponseWriter& w, const Request& r) {
    if (!r.path.starts_with(prefix)) {
      Error(w, "404 page not found", 404);
      return;
    }
    Request inner = r;
    // With the prefix "/static/" the rest has no leading slash; FileServerHandler puts one back.
    inner.path = r.path.substr(prefix.size());
    std::string escaped = EscapePath(prefix);
    // raw_path is in escaped form, so the prefix is compared in that form as well. If the client
    // spelled it differently, raw_path is emptied rather than left at odds with the new path.
    inner.raw_path = r.raw_path.starts_with(escaped) ? r.raw_path.substr(escaped.size()) : "";
    h->ServeHTTP(w, inner);
  });
}

std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // Only the part from the last dot counts, in any letter case: "app.min.CSS" is looked up as
  // ".css". An empty result makes ServeContent look at the file's bytes.
  std::string ext = base::ToLowerASCII(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/x-icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return {};
}

}  // namespace qev::platform::http
