/*
 * Turns the text of an interface address into an IP and a prefix length, checking from left to
 * right so that the first fault found picks the error, and builds the error for platforms without
 * TUN devices.
 */
#include "platform/tun/tun.h"

#include "base/build.h"
#include "base/format.h"

namespace qev::platform::tun {
namespace {

base::Error Invalid(std::string_view text, std::string_view why) {
  return base::Errorf("invalid virtual network address %q: %s", text, why);
}

}  // namespace

AddressResult ParseAddress(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return {{}, Invalid(text, "want an address and a prefix length, such as 100.86.0.1/24")};
  }
  std::optional<base::IP> ip = base::ParseIP(text.substr(0, slash));
  if (!ip) return {{}, Invalid(text, "not an IPv4 or IPv6 address")};
  const bool v4 = ip->size() == 4;
  if (!v4 && ip->IsV4()) return {{}, Invalid(text, "an IPv4-mapped address; write it as IPv4")};
  if (ip->IsUnspecified()) return {{}, Invalid(text, "the unspecified address")};

  const std::string_view digits = text.substr(slash + 1);
  const int max = v4 ? 32 : 128;
  int prefix = 0;
  bool ok = !digits.empty() && digits.size() <= 3 && !(digits.size() > 1 && digits[0] == '0');
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    prefix = prefix * 10 + (c - '0');
  }
  // Three digits can still spell 999, so the range is checked apart from the form; both faults
  // share one message.
  if (!ok || prefix > max) {
    return {{}, Invalid(text, base::Sprintf("want a prefix length from 0 to %d", max))};
  }
  return {{*ip, prefix}, {}};
}

base::Error UnsupportedError() {
  return base::Errorf("virtual net is not supported on this platform (%s/%s)", base::kBuildOS,
                      base::kBuildArch);
}

}  // namespace qev::platform::tun
