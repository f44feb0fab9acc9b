/*
 * Wraps a plain function as a handler and gives handlers helpers to read queries, edit headers,
 * send short answers and escape paths. Headers are a list of pairs searched from the front, so a
 * name may occur more than once, and names match whatever their ASCII case. Query and path
 * decoding share one strict unescaper and differ only in how it takes a plus sign.
 */
#include "platform/http/handler.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/strings.h"

namespace qev::platform::http {
namespace {

// Requests can run on tasks of their own, so one instance may be called by several at once and
// whatever fn captures is shared between them.
class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(std::function<void(ResponseWriter&, const Request&)> fn)
      : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  std::function<void(ResponseWriter&, const Request&)> fn_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_blank` for query texts.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign: "%4" ends too early and fails, while "%2F"
      // passes and gives 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

HandlerPtr HandlerFunc(std::function<void(ResponseWriter&, const Request&)> fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

std::string Request::Query(std::string_view key) const {
  return QueryValue(raw_query, key);
}

std::string GetHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
}

void DelHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
}

// The new value goes to the end of the list, not to the old one's place. `name` must not point
// into `h`, because the old entries are erased before it is copied.
void SetHeader(Headers& h, std::string_view name, std::string value) {
  DelHeader(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  // Headers come first, since changes after WriteHeader have no effect.
  SetHeader(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  SetHeader(w.Header(), "X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body = std::string(message) + "\n";
  (void)w.Write(base::AsBytes(body));  // the client may be gone
}

void Redirect(ResponseWriter& w, std::string location, int status) {
  SetHeader(w.Header(), "Location", std::move(location));
  w.WriteHeader(status);
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  for (const std::string& pair : base::Split(raw_query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(std::string_view(pair).substr(0, eq), true);
    // A key that cannot be decoded is skipped like one that differs, so one bad pair does not hide
    // later ones.
    if (!k || *k != key) continue;
    if (eq == std::string::npos) return {};
    std::optional<std::string> v = Unescape(std::string_view(pair).substr(eq + 1), true);
    // A malformed value is passed over too: "a=%zz&a=2" gives "2" for a. A bare "a" ends the
    // search with an empty value.
    if (v) return *v;
  }
  return {};
}

std::optional<std::string> UnescapePath(std::string_view escaped) {
  return Unescape(escaped, false);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is unsigned so that the shift below gives 0 to 15 for non-ASCII bytes too: 0xC3
  // becomes "%C3". A percent sign is itself escaped, so the input must be a decoded path: "%20"
  // would become "%2520".
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '!' || c == '$' ||
                c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
                c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace qev::platform::http
