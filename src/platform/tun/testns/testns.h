// Test support: network namespaces of the test's own, so that the TUN devices, addresses, routes
// and packet filters it makes never touch the machine's network.
//
// Two kinds. `InNewNetns` runs a test's work in an anonymous namespace that belongs to the task
// that runs it and to the tasks it starts; it goes when they have all ended. `Netns` is a named
// namespace of `ip netns`, in which a test starts programs (`Exec`), runs commands (`Sh`) and
// runs work of its own process (`Run`), and which it links to others with veth pairs (`Link`);
// it is deleted, with the links in it, when the object goes.
//
// Where namespaces or TUN devices are not available (no right to make them, no /dev/net/tun, no
// `ip`), `Unavailable()` and `NetnsUnavailable()` say why, and a test skips with that text.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qev::platform::tun::testns {

// Why real TUN devices in a namespace of their own cannot be tested here; empty when they can.
std::string Unavailable();

// Runs `fn` on a new task in a new network namespace whose loopback is up, and waits for it.
// False (with `fn` not run) when the namespace could not be made.
bool InNewNetns(const std::function<void()>& fn);

// Why named namespaces (`ip netns add`) cannot be made here; empty when they can.
std::string NetnsUnavailable();

// Runs `cmd` with the shell, its output discarded; its exit status (0: success).
int Sh(const std::string& cmd);

// A named network namespace "qevtest-<role>-<pid>" with its loopback up, deleted when the object
// goes (a leftover of the same name, from a process that was killed, is deleted first).
class Netns {
 public:
  explicit Netns(const std::string& role);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // `argv` (argv[0] a full path) as a command line that runs it inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const;
  // Runs `cmd` (no single quotes in it) with the shell inside the namespace, its output
  // discarded; its exit status.
  int Sh(const std::string& cmd) const;
  // Runs `cmd` (no single quotes in it) with the shell inside the namespace; what it wrote to its
  // standard output.
  std::string Output(const std::string& cmd) const;
  // Runs `fn` on a new task inside the namespace and waits for it: sockets it makes belong to the
  // namespace for their whole life, from whichever task uses them later. False (with `fn` not
  // run) when the namespace could not be entered.
  bool Run(const std::function<void()>& fn) const;

 private:
  const std::string name_;
  bool ok_ = false;
};

// A veth pair: `aDev` in `a` with the address `aCidr` ("10.1.0.1/30"), `bDev` in `b` with
// `bCidr`, both up. The pair is made inside the two namespaces, so its names need to be unique
// only there. False when a step failed.
bool Link(const Netns& a, const std::string& aDev, const std::string& aCidr, const Netns& b,
          const std::string& bDev, const std::string& bCidr);

}  // namespace qev::platform::tun::testns
