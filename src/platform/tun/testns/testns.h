// Test support: running a test's work in a network namespace of its own, so that the TUN devices,
// addresses and routes it makes never touch the machine's network.
//
// The namespace belongs to the task that runs `fn` and to the tasks it starts; it goes when they
// have all ended. Where namespaces or TUN devices are not available (no right to make them, no
// /dev/net/tun), `Unavailable()` says why, and a test skips with that text.
#pragma once

#include <functional>
#include <string>

namespace qev::platform::tun::testns {

// Why real TUN devices in a namespace of their own cannot be tested here; empty when they can.
std::string Unavailable();

// Runs `fn` on a new task in a new network namespace whose loopback is up, and waits for it.
// False (with `fn` not run) when the namespace could not be made.
bool InNewNetns(const std::function<void()>& fn);

}  // namespace qev::platform::tun::testns
