/*
 * Runs work in short-lived network namespaces, reached by system calls on a separate task or by
 * the `ip` program through the shell. Both Run functions move a new task into the namespace and
 * join it, so the caller's task stays where it was and results captured by reference are ready on
 * return. A Netns makes its namespace on construction and deletes it on destruction, and Link
 * joins two of them.
 */
#include "platform/tun/testns/testns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "base/task.h"
#include "platform/tun/tun.h"

namespace qev::platform::tun::testns {
namespace {

// Brings the namespace's loopback up (a new namespace starts with it down).
void LoopbackUp() {
  // The socket belongs to the caller's current namespace, so this must run after unshare.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  // The flags are read first so that setting IFF_UP keeps the others.
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::close(s);
}

// What `cmd` wrote to its standard output.
std::string OutputOf(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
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
    (void)r.dev->Close();  // nothing to do if closing fails
  });
  // After a failed unshare the work above has not run, so `why` is still empty here.
  if (err != 0) why = std::string("cannot make a network namespace: ") + std::strerror(err);
  return why;
}

bool InNewNetns(const std::function<void()>& fn) {
  return Run(fn) == 0;
}

int Sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string NetnsUnavailable() {
  // Probed once per process, on the first call; later calls return the stored text.
  static const std::string why = [] {
    if (Sh("command -v ip") != 0) return std::string("the ip program (iproute2) is missing");
    const std::string name = "qevtest-probe-" + std::to_string(::getpid());
    // 2>&1 puts error text into the output, and `made` is echoed just when both commands succeed;
    // otherwise the output serves as the reason.
    std::string out = OutputOf("ip netns add " + name + " 2>&1 && ip -n " + name +
                               " link set lo up 2>&1 && echo made");
    // Runs after a failed probe too, since the add may have worked and the loopback step failed.
    Sh("ip netns del " + name);
    if (out.find("made") != std::string::npos) return std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return "a namespace of ip netns cannot be made: " + out;
  }();
  return why;
}

Netns::Netns(const std::string& role)
    : name_("qevtest-" + role + "-" + std::to_string(::getpid())) {
  // The result is ignored because there is usually no leftover. Plain Sh would name the member,
  // which runs inside the namespace.
  testns::Sh("ip netns del " + name_);
  ok_ = testns::Sh("ip netns add " + name_) == 0;
  // Without its loopback the namespace is dropped at once, and a false ok_ keeps the destructor
  // from deleting it again.
  if (ok_ && testns::Sh("ip -n " + name_ + " link set lo up") != 0) {
    testns::Sh("ip netns del " + name_);
    ok_ = false;
  }
}

Netns::~Netns() {
  if (ok_) testns::Sh("ip netns del " + name_);
}

std::vector<std::string> Netns::Exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", name_});
  return argv;
}

int Netns::Sh(const std::string& cmd) const {
  return testns::Sh("ip netns exec " + name_ + " sh -c '" + cmd + "'");
}

std::string Netns::Output(const std::string& cmd) const {
  return OutputOf("ip netns exec " + name_ + " sh -c '" + cmd + "' 2>/dev/null");
}

bool Netns::Run(const std::function<void()>& fn) const {
  // `ip netns` keeps a handle for each named namespace under /run/netns. setns needs it as a
  // descriptor, so it stays open until the task has been joined.
  int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool entered = false;
  base::Task t = base::Go([&] {
    // Only this task (and those it starts) moves; the process's other tasks stay where they are.
    if (::setns(fd, CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  });
  t.Join();
  ::close(fd);
  return entered;
}

bool Link(const Netns& a, const std::string& aDev, const std::string& aCidr, const Netns& b,
          const std::string& bDev, const std::string& bCidr) {
  // The devices must exist before they can get addresses. The chain stops at the first failed step
  // and undoes nothing: a pair already made stays until a namespace holding it is deleted.
  return Sh("ip link add name " + aDev + " netns " + a.name() + " type veth peer name " + bDev +
            " netns " + b.name()) == 0 &&
         Sh("ip -n " + a.name() + " addr add " + aCidr + " dev " + aDev) == 0 &&
         Sh("ip -n " + b.name() + " addr add " + bCidr + " dev " + bDev) == 0 &&
         Sh("ip -n " + a.name() + " link set dev " + aDev + " up") == 0 &&
         Sh("ip -n " + b.name() + " link set dev " + bDev + " up") == 0;
}

}  // namespace qev::platform::tun::testns
