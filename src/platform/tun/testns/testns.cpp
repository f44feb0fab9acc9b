#include "platform/tun/testns/testns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/context.h"
#include "base/task.h"
#include "platform/tun/tun.h"

namespace qev::platform::tun::testns {
namespace {

// Brings the namespace's loopback up (a new namespace starts with it down).
void LoopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

// Runs fn as InNewNetns does; the errno of a failed unshare, 0 once fn has run.
int Run(const std::function<void()>& fn) {
  int err = 0;
  base::Task t = base::Go([&] {
    // A namespace of this task alone: the process's other tasks keep theirs.
    if (::unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    LoopbackUp();
    fn();
  });
  t.Join();
  return err;
}

}  // namespace

std::string Unavailable() {
  std::string why;
  int err = Run([&] {
    OpenResult r = Open(base::Background(), "10.255.0.1/30");
    if (r.err) {
      why = "cannot open a TUN device: " + r.err.Text();
      return;
    }
    r.dev->Close();
  });
  if (err != 0) why = std::string("cannot make a network namespace: ") + std::strerror(err);
  return why;
}

bool InNewNetns(const std::function<void()>& fn) {
  return Run(fn) == 0;
}

}  // namespace qev::platform::tun::testns
