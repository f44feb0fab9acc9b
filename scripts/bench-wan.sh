#!/usr/bin/env bash
# bench-wan.sh: the tunnel on an emulated home link, beside the direct path (make bench-wan builds
# what it needs first). Three hosts in network namespaces of the run's own: "home" (the local
# services, and one tunnel client qevc-run per transport), "relay" (one relay test peer qevs-relay
# per transport, and the direct path: an nft DNAT of the relay's public ports to home) and
# "player". Home and relay are joined by two vde switches and a wirefilter (delay, loss, a rate of
# 200 Mbit/s or the cap of 50, a queue beyond what is in flight of 8 ms, shallow, or 50 ms, deep,
# of the link's rate), relay and player by a veth pair. The link and the instruments run at a
# real-time priority, so that the load of the shared machine falls on the tunnel and not on the
# network or the stopwatch. Every TCP sender sends with one congestion control (--cc; cubic by
# default, as Windows does): where the host does not allow it as a namespace's default, each
# socket chooses it (bench/wan_cc, preloaded).
#
# Game traffic is 16 players sending 200-byte datagrams at 60/s to a UDP echo at home
# (bench/wan_traffic); its figures are round trips (player to home and back), for direct and for
# every tunnel alike. Bulk is one iperf3 stream, or a pattern that the player checks byte by byte
# (wan_traffic fetch). The download figures count the game from the download's first second, in
# 2 s windows, on a tunnel session that carried no bulk yet, then on the same session after the
# link's rate changed; the verdict is on the worst window. Beside a UDP flood (UDP pushed through
# the tunnel at the link's rate, from 4 s before a download) the download must last, arrive
# intact and keep a tenth of its own rate in every window. Compressed bulk is text through a proxy
# with transport.useCompression. Blackouts drop everything that arrives over the link at either
# end (nftables, on ingress: the senders learn nothing, as in a real outage); relay restarts stop
# (SIGTERM) or kill (SIGKILL) each relay and start it again on its address 1 s later. Recovery is
# the time from the link's return (the relay's start) until a new public TCP connection and a
# datagram from a new socket both work.
#
# Every figure is measured for every transport in turn, rounds alternating the order, and printed
# as the median across rounds beside direct, with its targets from the issue and whether this run
# met them (retired targets are measured only); a summary table of every figure and the list of
# targets close the run. At the start the instruments are measured against themselves (player to
# the relay host, with no link between), so that a figure below is seen not to be theirs. It needs
# root (namespaces, nftables); where namespaces or vde cannot be had it says why and stops.
# Everything it started ends with it, on Ctrl+C too; a run killed outright leaves namespaces that
# the next run of the same prefix removes.
#
#   scripts/bench-wan.sh [--quick] [--rounds=N] [--seconds=N] [--download-seconds=N]
#                        [--only=FIGURE,...] [--transports=T,...] [--blackouts=S,...]
#                        [--queues=MS,MS] [--cc=NAME] [--prefix=NAME] [--perf=DIR] [--list]
#
#   --quick        one round, 4 s runs, 8 s downloads, blackouts of 5 and 15 s (default: 3 rounds,
#                  6 s, 15 s, 15 and 60 s)
#   --only         figures to measure, e.g. --only=game-bulk-down,cap-game-down (--list names them)
#   --transports   tunnels to measure beside direct: mux-tls (tcp + mux + TLS, the launcher's
#                  default), nomux-tls, quic, kcp, websocket
#   --queues       the shallow and the deep queue in ms of the link's rate (default 8,50)
#   --cc           the TCP senders' congestion control, one the kernel offers
#                  (/proc/sys/net/ipv4/tcp_available_congestion_control)
#   --prefix       names the namespaces (PREFIX-home, -relay, -player) and the temporary folder
#                  (/tmp/PREFIX-wan-*): give each concurrent run its own (default qwan, or
#                  $QEV_WAN_PREFIX). The machine is shared: each table shows the load when it began.
#   --perf=DIR     CPU profiles (perf record -g, Debian's linux-perf) of each tunnel's client and
#                  relay while it is measured: DIR/FIGURE-TRANSPORT-rROUND-{client,relay}.data
#   e.g.  make bench-wan ARGS="--quick --only=game-bulk-down --transports=mux-tls"
#
# QEV_WAN_BUILD names the build folder of the programs (default build/release); QEV_WAN_KEEP=1
# keeps the run's folder with the logs of every client and relay.
set -euo pipefail
cd "$(dirname "$0")/.."

stop() { echo "bench-wan: $*" >&2; exit 1; }
[[ $(id -u) -eq 0 ]] || stop "needs root for network namespaces and nftables (run it with sudo)"
scripts/setup.sh bench
for tool in ip nft vde_switch wirefilter iperf3 openssl python3; do
  command -v "$tool" >/dev/null || stop "$tool is missing (scripts/packages-bench.txt)"
done
[[ -c /dev/net/tun ]] || stop "no /dev/net/tun: the vde switches cannot make their tap devices"
probe_ns="qwanprobe$$"
ip netns add "$probe_ns" 2>/dev/null || stop "cannot make a network namespace (ip netns add failed)"
if ! ip netns exec "$probe_ns" nft -f - <<<'table ip t { chain c { type nat hook prerouting priority dstnat; policy accept; }; }' \
  2>/dev/null; then
  ip netns del "$probe_ns"
  stop "nftables cannot make a NAT chain in a namespace (the kernel lacks nf_tables NAT)"
fi
ip netns del "$probe_ns"
exec python3 bench/wan_bench.py "$@"
