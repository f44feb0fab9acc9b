// The Linux TUN device: the clone device /dev/net/tun, configured through interface ioctls.
#include <errno.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "base/net_socket_posix.h"
#include "platform/tun/tun.h"

namespace qev::platform::tun {
namespace {

using base::net_internal::ErrnoCause;
using base::net_internal::Socket;
using base::net_internal::SyscallErr;

// The kernel's in6_ifreq (linux/ipv6.h, which clashes with netinet/in.h).
struct In6IfReq {
  in6_addr addr;
  uint32_t prefixlen;
  int ifindex;
};

// A datagram socket of `family` for interface ioctls, closed when it goes.
class CtlSocket {
 public:
  explicit CtlSocket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~CtlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  CtlSocket(const CtlSocket&) = delete;
  CtlSocket& operator=(const CtlSocket&) = delete;
  base::Error Err() const { return fd_ < 0 ? SyscallErr("socket", errno) : base::Error(); }
  // ioctl `request` on `arg`; the error names `what`.
  base::Error Ioctl(unsigned long request, void* arg, const char* what) const {
    return ::ioctl(fd_, request, arg) < 0 ? SyscallErr(what, errno) : base::Error();
  }

 private:
  const int fd_;
};

ifreq NamedReq(const std::string& name) {
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
  return ifr;
}

base::Error SetIPv4(const std::string& name, const Address& a) {
  CtlSocket s(AF_INET);
  if (base::Error err = s.Err()) return err;
  ifreq ifr = NamedReq(name);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  std::memcpy(&sin->sin_addr, a.ip.Bytes().data(), 4);
  if (base::Error err = s.Ioctl(SIOCSIFADDR, &ifr, "set address")) return err;
  const uint32_t mask = a.prefix == 0 ? 0 : ~uint32_t{0} << (32 - a.prefix);
  sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(mask);
  return s.Ioctl(SIOCSIFNETMASK, &ifr, "set netmask");
}

// A TUN link has no neighbours to collide with, and duplicate address detection would keep the
// address tentative (unusable as a source) for a second or more: it is turned off for the link.
void NoDuplicateAddressDetection(const std::string& name) {
  const std::string path = "/proc/sys/net/ipv6/conf/" + name + "/accept_dad";
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::write(fd, "0", 1) < 0) {
    // The address then becomes usable once detection has run.
  }
  ::close(fd);
}

// True while the IPv6 address `ip` of link `name` is tentative, as the opening task's namespace
// lists it (/proc/thread-self/net/if_inet6: address, index, prefix, scope, flags, name).
bool Tentative(const std::string& name, const base::IP& ip) {
  std::string want;
  for (uint8_t b : ip.Bytes()) want += base::Sprintf("%02x", b);
  FILE* f = std::fopen("/proc/thread-self/net/if_inet6", "re");
  if (!f) return false;
  char addr[33], dev[IFNAMSIZ + 1];
  unsigned index, prefix, scope, flags;
  bool tentative = false;
  while (std::fscanf(f, "%32s %x %x %x %x %16s", addr, &index, &prefix, &scope, &flags, dev) == 6) {
    if (want == addr && name == dev) tentative = (flags & 0x40) != 0;  // IFA_F_TENTATIVE
  }
  std::fclose(f);
  return tentative;
}

// A new IPv6 address stays tentative until the kernel's address work has run, even without
// duplicate detection; the device is handed out once the address can be used.
void WaitUntilUsable(const std::string& name, const base::IP& ip) {
  for (int i = 0; i < 300 && Tentative(name, ip); ++i) ::usleep(10'000);
}

base::Error SetIPv6(const std::string& name, const Address& a) {
  NoDuplicateAddressDetection(name);
  CtlSocket s(AF_INET6);
  if (base::Error err = s.Err()) return err;
  ifreq ifr = NamedReq(name);
  if (base::Error err = s.Ioctl(SIOCGIFINDEX, &ifr, "get interface index")) return err;
  In6IfReq req{};
  std::memcpy(&req.addr, a.ip.Bytes().data(), 16);
  req.prefixlen = static_cast<uint32_t>(a.prefix);
  req.ifindex = ifr.ifr_ifindex;
  if (base::Error err = s.Ioctl(SIOCSIFADDR, &req, "set address")) return err;
  WaitUntilUsable(name, a.ip);
  return {};
}

// MTU, link up, then the address (an IPv6 address needs the link's IPv6 state, which a link
// below 1280 bytes or down may not have yet).
base::Error Configure(const std::string& name, const Address& a, int mtu) {
  CtlSocket s(AF_INET);
  if (base::Error err = s.Err()) return err;
  ifreq ifr = NamedReq(name);
  ifr.ifr_mtu = mtu;
  if (base::Error err = s.Ioctl(SIOCSIFMTU, &ifr, "set mtu")) return err;
  if (base::Error err = s.Ioctl(SIOCGIFFLAGS, &ifr, "get flags")) return err;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (base::Error err = s.Ioctl(SIOCSIFFLAGS, &ifr, "set link up")) return err;
  return a.ip.size() == 4 ? SetIPv4(name, a) : SetIPv6(name, a);
}

class LinuxDevice final : public Device {
 public:
  LinuxDevice(std::unique_ptr<Socket> fd, std::string name)
      : fd_(std::move(fd)), name_(std::move(name)) {}

  std::string Name() const override { return name_; }

  MTUResult MTU() const override {
    Socket::Use use(*fd_);
    if (!use) return {0, base::kErrClosed};
    CtlSocket s(AF_INET);
    if (base::Error err = s.Err()) return {0, err};
    ifreq ifr = NamedReq(name_);
    if (base::Error err = s.Ioctl(SIOCGIFMTU, &ifr, "get mtu")) return {0, err};
    return {ifr.ifr_mtu, {}};
  }

  size_t BatchSize() const override { return 1; }

  CountResult Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   size_t offset) override {
    if (bufs.empty() || sizes.empty() || bufs[0].size() < offset) {
      return {0, base::NewError("tun read: no room for a packet")};
    }
    Socket::Use use(*fd_);
    if (!use) return {0, base::kErrClosed};
    std::span<uint8_t> room = bufs[0].subspan(offset);
    // The kernel reports a packet's whole size even when it cut it to fit the buffer.
    for (;;) {
      ssize_t n = ::read(fd_->fd(), room.data(), room.size());
      if (n >= 0) {
        sizes[0] = static_cast<size_t>(n);
        return {1, {}};
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return {0, SyscallErr("read", errno)};
      if (base::Error err = fd_->WaitRead()) return {0, err};
    }
  }

  CountResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    Socket::Use use(*fd_);
    if (!use) return {0, base::kErrClosed};
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (bufs[i].size() < offset) return {i, base::NewError("tun write: packet before offset")};
      std::span<const uint8_t> p = bufs[i].subspan(offset);
      for (;;) {
        if (::write(fd_->fd(), p.data(), p.size()) >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return {i, SyscallErr("write", errno)};
        if (base::Error err = fd_->WaitWrite()) return {i, err};
      }
    }
    return {bufs.size(), {}};
  }

  base::Error Close() override { return fd_->Close(); }

 private:
  const std::unique_ptr<Socket> fd_;
  const std::string name_;
};

}  // namespace

OpenResult Open(const base::Context& ctx, const std::string& addr) {
  AddressResult a = ParseAddress(addr);
  if (a.err) return {nullptr, a.err};
  if (base::Error err = ctx.Err()) return {nullptr, err};
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {nullptr, base::Errorf("open /dev/net/tun: %w", ErrnoCause(errno))};
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return {nullptr, base::Errorf("create tun device: %w", ErrnoCause(err))};
  }
  const std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, sizeof ifr.ifr_name));
  Socket::NewResult s = Socket::New(fd, Socket::Kind::kDatagram);
  if (s.err) return {nullptr, s.err};
  auto dev = std::make_shared<LinuxDevice>(std::move(s.socket), name);
  if (base::Error err = Configure(name, a.addr, kDefaultMTU)) {
    (void)dev->Close();  // nothing to do if closing fails
    return {nullptr, base::Errorf("configure tun device %s: %w", name, err)};
  }
  return {dev, {}};
}

}  // namespace qev::platform::tun
