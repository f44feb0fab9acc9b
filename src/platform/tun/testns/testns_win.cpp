// Windows has no network namespaces (and this program no TUN device there): every test that
// needs one skips with the reason below, and the named namespaces are never made.
#include "platform/tun/testns/testns.h"

#include <cstdlib>

namespace qev::platform::tun::testns {
namespace {

constexpr char kNoNamespaces[] = "network namespaces and TUN devices are Linux's, not Windows'";

}  // namespace

std::string Unavailable() {
  return kNoNamespaces;
}

bool InNewNetns(const std::function<void()>& fn) {
  return false;
}

int Sh(const std::string& cmd) {
  return std::system(cmd.c_str());
}

std::string NetnsUnavailable() {
  return kNoNamespaces;
}

Netns::Netns(const std::string& role) : name_("qevtest-" + role) {}

Netns::~Netns() = default;

std::vector<std::string> Netns::Exec(std::vector<std::string> argv) const {
  return argv;
}

int Netns::Sh(const std::string& cmd) const {
  return -1;
}

std::string Netns::Output(const std::string& cmd) const {
  return {};
}

bool Netns::Run(const std::function<void()>& fn) const {
  return false;
}

bool Link(const Netns& a, const std::string& aDev, const std::string& aCidr, const Netns& b,
          const std::string& bDev, const std::string& bCidr) {
  return false;
}

}  // namespace qev::platform::tun::testns
