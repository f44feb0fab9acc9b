/*
 * Turns address text into bytes and back, and splits or joins host:port strings. Parsing runs in
 * layers: ParseIPPort splits with SplitHostPort, reads the port with ParsePort, cuts the zone off
 * the host and leaves the rest to ParseIP, which picks ParseV4 or ParseV6. The parsers of IP text
 * return nullopt on bad input, while SplitHostPort and ParsePort return an AddrError that quotes
 * it. An IPv4 address may be held as 4 or as 16 mapped bytes, so the loopback and unspecified
 * checks and the printing go through To4.
 */
#include "base/addr.h"

#include <algorithm>
#include <charconv>

namespace qev::base {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal number of at most `max_digits` digits without leading zeros; advances `s`.
std::optional<unsigned> TakeDecimal(std::string_view& s, int max_digits) {
  size_t len = 0;
  while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
  // A refusal leaves s where it was. A longer number is refused, not cut short: with a limit of 3,
  // "1234" fails. A lone "0" passes but "01" does not.
  if (len == 0 || len > static_cast<size_t>(max_digits) || (len > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  unsigned v = 0;
  // The result needs no check: the range holds only digits, and the three that ParseV4 allows fit
  // easily.
  std::from_chars(s.data(), s.data() + len, v);
  s.remove_prefix(len);
  return v;
}

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    auto v = TakeDecimal(s, 3);
    if (!v || *v > 255) return std::nullopt;
    out[i] = static_cast<uint8_t>(*v);
  }
  // Text left after the fourth number is an error, so "1.2.3.4.5" fails here.
  if (!s.empty()) return std::nullopt;
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 4291 text form: groups of up to four hex digits, one "::" at most, an IPv4 tail allowed.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;  // byte index where "::" stands
  // Bytes written so far. Until the end, groups after the "::" are stored straight behind those
  // before it.
  int i = 0;
  if (s.substr(0, 2) == "::") {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return out;
  }
  while (i < 16) {
    size_t len = 0;
    unsigned group = 0;
    while (len < s.size() && len < 4 && HexValue(s[len]) >= 0) {
      group = group * 16 + static_cast<unsigned>(HexValue(s[len]));
      ++len;
    }
    if (len == 0) return std::nullopt;
    if (len < s.size() && s[len] == '.') {  // an IPv4 tail: the last four bytes
      // The digits just counted are still in s, so ParseV4 reads the tail from its first digit.
      // Without a "::" the tail has to start at byte 12; with one it only has to fit.
      auto v4 = ParseV4(s);
      if (!v4 || i + 4 > 16 || (ellipsis < 0 && i != 12)) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + i);
      i += 4;
      s = {};
      break;
    }
    // A fifth hex digit in one group, as in "12345::".
    if (len < s.size() && HexValue(s[len]) >= 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(group >> 8);
    out[i + 1] = static_cast<uint8_t>(group);
    i += 2;
    s.remove_prefix(len);
    if (s.empty()) break;
    // A colon needs something after it, so "1:" fails here; this also keeps s[0] readable once the
    // colon is removed.
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // After eight groups the loop ends with text left over, as the "9" in "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // Moves the groups written after the "::" to the end and zeroes the gap. For "1::2", ellipsis
    // is 2 and i is 4: bytes 2 and 3 go to 14 and 15, then bytes 2 to 13 are cleared, which also
    // wipes the old place of the moved group.
    std::copy_backward(out.begin() + ellipsis, out.begin() + i, out.end());
    std::fill(out.begin() + ellipsis, out.begin() + ellipsis + (16 - i), 0);
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" stands for at least one group
  }
  return out;
}

std::string V6String(std::span<const uint8_t> b) {
  // The longest run of two or more zero groups becomes "::" (the first one on a tie).
  int best = -1, best_len = 0;
  for (int i = 0; i < 16;) {
    if (b[i] != 0 || b[i + 1] != 0) {
      i += 2;
      continue;
    }
    int j = i;
    while (j < 16 && b[j] == 0 && b[j + 1] == 0) j += 2;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // best_len counts bytes, so 4 means two groups; a single zero group is printed as 0.
  if (best_len < 4) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16;) {
    if (i == best) {
      out += "::";
      i += best_len;
      continue;
    }
    // The "::" already ends in a colon, so the group after it gets no second separator.
    if (!out.empty() && out.back() != ':') out += ':';
    unsigned g = unsigned{b[i]} << 8 | b[i + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (g >> shift) & 0xf;
      // Leading zeros are dropped but the last digit stays: 0x0db8 gives "db8" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    i += 2;
  }
  return out;
}

Error AddrErr(std::string what, std::string_view addr) {
  return MakeError<AddrError>(std::move(what), std::string(addr));
}

}  // namespace

std::optional<IP> IP::FromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IP ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.len_ = static_cast<uint8_t>(bytes.size());
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return *FromBytes(bytes);
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  return *FromBytes(bytes);
}

bool IP::IsV4() const {
  return len_ == 4 ||
         (len_ == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin()));
}

std::optional<IP> IP::To4() const {
  if (!IsV4()) return std::nullopt;
  return len_ == 4 ? *this : *FromBytes(Bytes().subspan(12));
}

IP IP::To16() const {
  if (len_ != 4) return *this;
  std::array<uint8_t, 16> b{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
  std::copy(bytes_.begin(), bytes_.begin() + 4, b.begin() + 12);
  return V6(b);
}

bool IP::IsUnspecified() const {
  if (empty()) return false;
  auto v4 = To4();
  // b points into v4 or into this object, so v4 has to live until the check is done.
  auto b = v4 ? v4->Bytes() : Bytes();
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return v4->bytes_[0] == 127;
  return len_ == 16 &&
         std::all_of(bytes_.begin(), bytes_.begin() + 15, [](uint8_t x) { return x == 0; }) &&
         bytes_[15] == 1;
}

std::string IP::String() const {
  if (empty()) return "<nil>";
  if (auto v4 = To4()) {
    const auto& b = v4->bytes_;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
  }
  return V6String(Bytes());
}

bool IP::operator==(const IP& other) const {
  return len_ == other.len_ &&
         std::equal(bytes_.begin(), bytes_.begin() + len_, other.bytes_.begin());
}

bool IP::Equal(const IP& other) const {
  // Widening both sides makes the two IPv4 forms comparable; an empty address stays empty and
  // equals only another empty one.
  return To16() == other.To16();
}

std::optional<IP> ParseIP(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    if (auto b = ParseV6(text)) return IP::V6(*b);
    return std::nullopt;
  }
  if (auto b = ParseV4(text)) return IP::V4((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
  return std::nullopt;
}

std::string IPPort::String() const {
  std::string host = ip.empty() ? std::string() : ip.String();
  if (!zone.empty()) host += "%" + zone;
  return JoinHostPort(host, std::to_string(port));
}

std::optional<IPPort> ParseIPPort(std::string_view hostport) {
  HostPort hp = SplitHostPort(hostport);
  if (hp.err) return std::nullopt;
  PortResult port = ParsePort(hp.port);
  if (port.err) return std::nullopt;
  IPPort out;
  out.port = port.port;
  std::string_view host = hp.host;
  if (size_t pct = host.find('%'); pct != std::string_view::npos) {
    out.zone = std::string(host.substr(pct + 1));
    host = host.substr(0, pct);
    if (out.zone.empty()) return std::nullopt;
  }
  // An empty host is accepted only without a zone: ":9" passes, "[%eth0]:9" does not.
  if (host.empty()) return out.zone.empty() ? std::optional(out) : std::nullopt;
  auto ip = ParseIP(host);
  if (!ip || (ip->IsV4() && !out.zone.empty())) return std::nullopt;
  out.ip = *ip;
  return out;
}

std::string AddrError::Message() const {
  return addr_.empty() ? what_ : "address " + addr_ + ": " + what_;
}

HostPort SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  HostPort out;
  auto fail = [&](std::string_view what) {
    out = HostPort{};
    out.err = AddrErr(std::string(what), hostport);
    return out;
  };
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  size_t j = 0, k = 0;  // where '[' and ']' may not stand any more
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon has to follow the bracket directly. In "[::1]:1:2" a colon follows it but is
    // not the last, hence too many colons; in "[::1]x:1" something else follows, hence a missing
    // port.
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  // For "[a]:[80", j is 1 and k is 3, so the enclosing brackets are skipped and the "[" at index 4
  // is found.
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  out.host = std::string(host);
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

PortResult ParsePort(std::string_view port) {
  if (port.empty()) return {};
  int v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars consumes all the digits even when the number overflows, so a port that is too large
  // gets past this test and becomes "invalid port", as does "-1". Text that is no number, such as
  // "http" or "80x", stops early and is an "unknown port".
  if (end != port.data() + port.size()) return {0, AddrErr("unknown port", port)};
  if (ec != std::errc() || v < 0 || v > 65535) return {0, AddrErr("invalid port", port)};
  return {v, {}};
}

}  // namespace qev::base
