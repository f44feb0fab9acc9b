// Test support on Windows: a stand-in for the system's UDP segmentation and receive coalescing
// (base/udp_offload_win.h), which Wine does not offer. While a FakeUdpOffload lives, the offload
// calls accept both options; a segmented send goes out as its datagrams, a sendto each; and a
// coalesced receive takes the waiting datagrams of one sender and one size (the last may be
// shorter) into one buffer with their size, as Windows 11 does. It counts what it did. Sockets
// set up while it lives must be torn down before it ends. One at a time, in one test.
#pragma once

#include <cstddef>

namespace qev::base::testutil {

class FakeUdpOffload {
 public:
  struct Counts {
    int segmented_sends = 0;       // calls
    size_t segments_sent = 0;      // datagrams in them
    int coalesced_receives = 0;    // calls that returned more than one datagram
    size_t segments_received = 0;  // datagrams in those
    int coalescing_turned_off = 0;
  };

  // `segmentation`: false makes a segmented send fail as a system without it does.
  explicit FakeUdpOffload(bool segmentation = true);
  ~FakeUdpOffload();
  FakeUdpOffload(const FakeUdpOffload&) = delete;
  FakeUdpOffload& operator=(const FakeUdpOffload&) = delete;

  Counts counts() const;
};

}  // namespace qev::base::testutil
