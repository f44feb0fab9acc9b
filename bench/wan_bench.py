#!/usr/bin/env python3
"""The WAN benchmark's driver (scripts/bench-wan.sh starts it; its header says how to use it).

Three hosts in network namespaces of the run's own: "home" (the local services and the tunnel
clients), "relay" (one relay test peer per transport, and the direct path: an nft DNAT to home)
and "player". Home and relay are joined by two vde switches and a wirefilter between them, whose
delay, loss, rate cap and queue are set through its management socket for each measurement;
relay and player by a veth pair. Every figure is measured for every transport, rounds
alternating the order, and the median across rounds is printed beside direct with the figure's
targets.
"""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HOME_IP, RELAY_WAN_IP, RELAY_PUB_IP, PLAYER_IP = "198.18.1.1", "198.18.1.2", "198.18.2.1", "198.18.2.2"
# The local services on home: iperf3, the TCP and UDP echoes, the pattern sources (bytes that do
# not compress, and text, which the tunnel's compressed proxy carries).
IPERF_PORT, ECHO_PORT, GAME_PORT, PATTERN_PORT, TEXT_PORT = 5201, 7001, 7002, 7003, 7004
# Every client publishes these, in this order, on the relay's ports 6000+10i+k; the direct path
# forwards 6000+k to the same services.
PROXIES = (("bulk", "tcp", IPERF_PORT), ("echo", "tcp", ECHO_PORT), ("game", "udp", GAME_PORT),
           ("pattern", "tcp", PATTERN_PORT), ("text", "tcp", TEXT_PORT))
PUB_BULK, PUB_ECHO, PUB_GAME, PUB_PATTERN, PUB_TEXT = range(5)
# The home link's rate: 200 Mbit/s (the emulator's own limit is well above on an idle machine, and
# a fixed rate keeps the figures from following the machine's load), or the cap of 50 Mbit/s.
FAST_BYTES_PER_S = 25_000_000
CAP_BYTES_PER_S = 6_250_000
# The link's queue beyond what is in flight, in ms of its rate: shallow or deep (--queues).
QUEUE_MS = {"shallow": 8, "deep": 50}
DOWNLOAD_S = 15  # a download whose game figures count from its first second (--download-seconds)
WINDOW_S = 2  # the span of each window of those figures
FLOOD_ALONE_S = 4  # how long the flood runs before the download joins it
# The relay host keeps at most this much unsent in each socket's kernel queue, as a relay tuned for
# latency does: the relay test peer sends the player-to-home direction, and with the kernel's
# default (no bound) a game datagram there waits behind megabytes of bulk in the relay's socket
# (and is dropped when the public UDP socket overflows meanwhile) whatever the client does.
RELAY_NOTSENT_LOWAT = 131072
RELAY_DOWN_S = 1.0  # how long a stopped or killed relay stays down before it starts again
# The client's KCP windows (send, receive) in packets, its MTU and update interval: one window of
# packets per round trip and interval bounds each direction.
KCP_SEND_WINDOW, KCP_RECEIVE_WINDOW, KCP_MTU, KCP_INTERVAL_S = 128, 512, 1350, 0.020

# name: client settings (None: the direct path); index i gives ports 7000+i (relay) and
# 6000+10i.. (public bulk, echo, game).
TRANSPORTS = {
    "direct": None,
    "mux-tls": dict(protocol="tcp", mux=True, tls=True),
    "nomux-tls": dict(protocol="tcp", mux=False, tls=True),
    "quic": dict(protocol="quic", mux=False, tls=True),
    "kcp": dict(protocol="kcp", mux=True, tls=False),
    "websocket": dict(protocol="websocket", mux=True, tls=True),
}


class Link:
    """What the home link does: one-way delay, loss in each direction, a rate cap or none, and
    how deep its queue is."""

    def __init__(self, rtt_ms=40, loss_pct=0.0, capped=False, queue="shallow"):
        self.rtt_ms, self.loss_pct, self.capped, self.queue = rtt_ms, loss_pct, capped, queue

    def rate(self):
        return CAP_BYTES_PER_S if self.capped else FAST_BYTES_PER_S

    def mbit(self):
        return self.rate() * 8 // 1_000_000

    def text(self):
        t = f"round trip {self.rtt_ms} ms"
        if self.loss_pct:
            t += f", {self.loss_pct:g} % loss each way"
        return t + f", {self.mbit()} Mbit/s, {self.queue} queue ({QUEUE_MS[self.queue]} ms)"


class Figure:
    """One figure: what runs (kind) on which links, each measured for every transport.

    kind: "game" (no bulk); "game-bulk-down"/"game-bulk-up" (game while iperf3 runs, from 1.5 s
    into it); "bulk-down"/"bulk-up" (iperf3 alone); "download" (the game from the first second of
    a download of `source`, in windows; on one session, so each link after the first comes after
    a change of the link); "flood" (a download beside UDP pushed at the link's rate); "blackout";
    "restart". `fresh`: each tunnel's client starts again first, so that the session has carried
    no bulk. `judged`: whether the figure's targets are judged (retired ones are measured only).
    """

    def __init__(self, title, kind, links, fresh=False, source="pattern", judged=True):
        self.title, self.kind, self.links = title, kind, links
        self.fresh, self.source, self.judged = fresh, source, judged

    def link_label(self, li):
        label = self.links[li].text()
        if self.kind == "download" and len(self.links) > 1:
            label += ", fresh session" if li == 0 and self.fresh else ", after the link changed"
        return label


FAST, CAP = Link(), Link(capped=True)
FAST_DEEP, CAP_DEEP = Link(queue="deep"), Link(capped=True, queue="deep")
FIGURES = {
    "game-idle": Figure("game datagrams, idle link", "game", [FAST]),
    "game-loss": Figure("game datagrams, 1 % loss", "game", [Link(loss_pct=1)]),
    "game-bulk-down": Figure("game datagrams from the first second of a download from home to a "
                             "player, on a fresh session, then after the rate drops",
                             "download", [FAST, CAP], fresh=True),
    "cap-game-down": Figure("the same on the capped link, then after the rate rises", "download",
                            [CAP, FAST], fresh=True),
    "game-bulk-down-deep": Figure("game-bulk-down with a deep queue", "download",
                                  [FAST_DEEP, CAP_DEEP], fresh=True),
    "cap-game-down-deep": Figure("cap-game-down with a deep queue", "download",
                                 [CAP_DEEP, FAST_DEEP], fresh=True),
    "game-bulk-down-loss": Figure("game datagrams during a download with 1 % loss", "download",
                                  [Link(loss_pct=1)]),
    "game-bulk-up": Figure("game datagrams while one bulk TCP transfer runs from a player to home",
                           "game-bulk-up", [FAST], judged=False),
    "cap-game-up": Figure("the same on the capped link", "game-bulk-up", [CAP], judged=False),
    "bulk-flood": Figure("a download beside UDP pushed through the tunnel at the link's rate",
                         "flood", [FAST, CAP]),
    "compressed-bulk": Figure("game datagrams from the first second of a download of text through "
                              "a proxy with compression", "download", [FAST], source="text"),
    "bulk-down": Figure("bulk TCP, one stream, home to player", "bulk-down", [FAST]),
    "bulk-down-100": Figure("the same at round trip 100 ms", "bulk-down", [Link(rtt_ms=100)]),
    "bulk-up": Figure("the same, player to home", "bulk-up", [FAST]),
    "bulk-down-loss": Figure("bulk at 1 % loss, home to player", "bulk-down", [Link(loss_pct=1)]),
    "cap-bulk": Figure("bulk on the capped link, home to player, at 40 / 100 ms", "bulk-down",
                       [CAP, Link(rtt_ms=100, capped=True)]),
    "blackout": Figure("service again after a blackout of the home link", "blackout", [FAST]),
    "relay-restart": Figure("service again after the relay is stopped / killed and restarted",
                            "restart", [FAST]),
}
# The download figures whose game targets compare every window with direct's, and the bulk
# figures that give each transport's own rate on their first link.
DOWNLOAD_TARGETS = ("game-bulk-down", "cap-game-down", "game-bulk-down-deep", "cap-game-down-deep")
OWN_RATE = {False: "bulk-down", True: "cap-bulk"}  # by whether the link is capped


def log(*a):
    print(*a, flush=True)


def load_text():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


class Fail(Exception):
    pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.prefix = args.prefix
        self.ns = {h: f"{args.prefix}-{h}" for h in ("home", "relay", "player")}
        self.build = os.path.abspath(args.build)
        self.procs = []  # every process started, ended by cleanup
        self.relays = {}  # transport -> Popen
        self.clients = {}  # transport -> Popen
        self.dir = None
        self.token = os.urandom(16).hex()
        self.lock = threading.Lock()
        self.congestion = None  # the TCP senders' congestion control
        self.env = []  # what every program started in the namespaces runs under

    # -- processes ------------------------------------------------------------------------------

    # The link and the instruments (switches, wire, traffic tools, iperf3) run at a real-time
    # priority, so that the load of a shared machine falls on what is measured and not on the
    # network or the stopwatch; the relay test peer, a data centre's server, runs at a raised one.
    RT = ["chrt", "-f", "20"]
    RAISED = ["nice", "-n", "-10"]

    def run(self, host, cmd, timeout=30, check=True, prio=RT):
        full = ["ip", "netns", "exec", self.ns[host], *prio, *self.env, *cmd]
        r = subprocess.run(full, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise Fail(f"{' '.join(cmd)}: {(r.stderr or r.stdout).strip()[-400:]}")
        return r

    def start(self, host, cmd, out=None, stdin=subprocess.DEVNULL, prio=RT):
        full = ["ip", "netns", "exec", self.ns[host], *prio, *self.env, *cmd]
        f = open(out, "w") if out else subprocess.DEVNULL
        p = subprocess.Popen(full, stdin=stdin, stdout=f, stderr=subprocess.STDOUT,
                             start_new_session=True)
        if out:
            f.close()
        with self.lock:
            self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=5):
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        with self.lock:
            if p in self.procs:
                self.procs.remove(p)

    # -- the network ----------------------------------------------------------------------------

    def remove_namespaces(self):
        """Ends every process in the run's namespaces and deletes them (leftovers of a run that
        was killed included: the names are the run's prefix's)."""
        existing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        names = {line.split()[0] for line in existing.splitlines() if line.strip()}
        for ns in self.ns.values():
            if ns not in names:
                continue
            for sig in (signal.SIGTERM, signal.SIGKILL):
                pids = subprocess.run(["ip", "netns", "pids", ns], capture_output=True,
                                      text=True).stdout.split()
                for pid in pids:
                    try:
                        os.kill(int(pid), sig)
                    except (ProcessLookupError, ValueError):
                        pass
                if pids and sig == signal.SIGTERM:
                    time.sleep(0.5)
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)

    def wait_log(self, path, text, what, p=None, timeout=5):
        """Waits until the log at `path` shows `text`."""
        end = time.monotonic() + timeout
        while True:
            try:
                with open(path) as f:
                    if text in f.read():
                        return
            except OSError:
                pass
            if (p and p.poll() is not None) or time.monotonic() > end:
                raise Fail(f"{what} did not start")
            time.sleep(0.02)

    def wait_path(self, path, what, timeout=5):
        end = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > end:
                raise Fail(f"{what} did not start")
            time.sleep(0.05)

    def make_network(self):
        self.remove_namespaces()
        for ns in self.ns.values():
            subprocess.run(["ip", "netns", "add", ns], check=True)
            subprocess.run(["ip", "-n", ns, "link", "set", "lo", "up"], check=True)
        d = self.dir
        # The switches and the wire read commands from standard input and end when it closes: a
        # pipe that this process holds, so that they end with it even when it is killed.
        self.start("home", ["vde_switch", "-x", "-s", f"{d}/home.sw", "-t", "wan0"],
                   out=f"{d}/home-switch.log", stdin=subprocess.PIPE)
        self.start("relay", ["vde_switch", "-x", "-s", f"{d}/relay.sw", "-t", "wan0"],
                   out=f"{d}/relay-switch.log", stdin=subprocess.PIPE)
        self.wait_path(f"{d}/home.sw/ctl", "vde_switch (home)")
        self.wait_path(f"{d}/relay.sw/ctl", "vde_switch (relay)")
        # Left is home, right is relay: LR is the home uplink.
        self.start("relay", ["wirefilter", "-v", f"{d}/home.sw:{d}/relay.sw", "-M", f"{d}/wire.mgmt",
                             "-d", "20"], out=f"{d}/wire.log", stdin=subprocess.PIPE)
        self.wait_path(f"{d}/wire.mgmt", "wirefilter")
        sh = lambda *c: subprocess.run(list(c), check=True, capture_output=True)
        h, r, p = self.ns["home"], self.ns["relay"], self.ns["player"]
        for ns, ip in ((h, HOME_IP), (r, RELAY_WAN_IP)):
            sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", "wan0")
            sh("ip", "-n", ns, "link", "set", "wan0", "up")
        sh("ip", "-n", r, "link", "add", "pub0", "type", "veth", "peer", "name", "pub0", "netns", p)
        for ns, ip in ((r, RELAY_PUB_IP), (p, PLAYER_IP)):
            sh("ip", "-n", ns, "addr", "add", f"{ip}/24", "dev", "pub0")
            sh("ip", "-n", ns, "link", "set", "pub0", "up")
        sh("ip", "-n", h, "route", "add", "default", "via", RELAY_WAN_IP)
        sh("ip", "-n", p, "route", "add", "default", "via", RELAY_PUB_IP)
        self.run("relay", ["sysctl", "-qw", "net.ipv4.ip_forward=1",
                           f"net.ipv4.tcp_notsent_lowat={RELAY_NOTSENT_LOWAT}"], prio=[])
        self.choose_congestion()
        # The direct path: the relay host forwards its public ports 6000-6004 to home's services.
        forwards = "\n".join(f"    iifname \"pub0\" {typ} dport {6000 + k} dnat to {HOME_IP}:{port}"
                             for k, (_, typ, port) in enumerate(PROXIES))
        self.nft("relay", f"""
table ip wan_direct {{
  chain pre {{
    type nat hook prerouting priority dstnat; policy accept;
{forwards}
  }}
}}""")
        r = self.run("home", ["ping", "-c", "3", "-i", "0.2", "-W", "2", RELAY_WAN_IP], check=False,
                     prio=[])
        if r.returncode != 0:
            raise Fail("the home link carries nothing: " + r.stdout[-300:])

    def choose_congestion(self):
        """Every TCP sender in the namespaces uses --cc: the namespaces' default where the host
        allows it, else each socket chooses it (bench/wan_cc, preloaded)."""
        default = self.run("home", ["sysctl", "-n", "net.ipv4.tcp_congestion_control"],
                           prio=[]).stdout.strip()
        want = self.args.cc or default
        with open("/proc/sys/net/ipv4/tcp_available_congestion_control") as f:
            available = f.read().split()
        if want not in available:
            raise Fail(f"--cc={want}: the kernel offers {' '.join(available)}")
        self.congestion = want
        if want == default:
            return
        for host in self.ns:
            if self.run(host, ["sysctl", "-qw", f"net.ipv4.tcp_congestion_control={want}"],
                        check=False, prio=[]).returncode != 0:
                break
        else:
            return
        self.env = ["env", f"LD_PRELOAD={self.bin('bench/libwan_cc.so')}", f"QEV_WAN_CC={want}"]

    def nft(self, host, ruleset):
        r = subprocess.run(["ip", "netns", "exec", self.ns[host], "nft", "-f", "-"], input=ruleset,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Fail("nft: " + r.stderr.strip())

    def wire(self, *commands):
        """Sends management commands to the wirefilter; each must answer success."""
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(5)
        s.connect(f"{self.dir}/wire.mgmt")

        def answer():
            out = b""
            while not out.endswith(b"$ "):
                chunk = s.recv(4096)
                if not chunk:
                    break
                out += chunk
            return out.decode(errors="replace")

        try:
            answer()
            for c in commands:
                s.sendall((c + "\n").encode())
                a = answer()
                if "1000 Success" not in a:
                    raise Fail(f"wirefilter: {c}: {a.strip()[-200:]}")
        finally:
            s.close()

    def set_link(self, link):
        one_way = link.rtt_ms // 2
        rate = link.rate()
        # The wire's buffer holds the packets in flight too: the bandwidth-delay product plus the
        # queue.
        queue = rate * QUEUE_MS[link.queue] // 1000
        self.wire(f"delay {one_way}", f"loss {link.loss_pct:g}", f"bandwidth {rate}",
                  f"chanbufsize {rate * one_way // 1000 + queue}")

    def blackout(self, on):
        """Drops everything that arrives over the home link, at both its ends: on ingress, so
        that the senders learn nothing, as in a real outage (a drop on output would fail their
        sends)."""
        for host in ("home", "relay"):
            if on:
                self.nft(host, """
table netdev wan_blackout {
  chain in { type filter hook ingress device "wan0" priority -500; policy drop; }
}""")
            else:
                self.nft(host, "delete table netdev wan_blackout")

    # -- services and tunnels -------------------------------------------------------------------

    def bin(self, rel):
        path = os.path.join(self.build, rel)
        if not os.access(path, os.X_OK):
            raise Fail(f"{path} is not built (make bench-wan builds it)")
        return path

    def make_pki(self):
        d = self.dir
        ssl = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        ssl("req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem", "-days", "2",
            "-subj", "/CN=wan bench CA")
        ssl("req", *ec, "-keyout", f"{d}/relay.key", "-out", f"{d}/relay.csr", "-subj", "/CN=relay")
        with open(f"{d}/relay.ext", "w") as f:
            f.write(f"subjectAltName=IP:{RELAY_WAN_IP}\n")
        ssl("x509", "-req", "-in", f"{d}/relay.csr", "-CA", f"{d}/ca.pem", "-CAkey", f"{d}/ca.key",
            "-CAcreateserial", "-out", f"{d}/relay.pem", "-days", "2", "-extfile", f"{d}/relay.ext")

    def index(self, t):
        return list(TRANSPORTS).index(t)

    def public(self, t, which):
        """The relay's public address of service `which` (PUB_*) of transport `t`."""
        return f"{RELAY_PUB_IP}:{6000 + 10 * self.index(t) + which}"

    def start_relay(self, t):
        s = TRANSPORTS[t]
        cmd = [self.bin("tools/relay/cmd/qevs-relay"), "--addr",
               f"{RELAY_WAN_IP}:{7000 + self.index(t)}", "--token", self.token, "--transport",
               s["protocol"], "--public-host", RELAY_PUB_IP, "--quiet", "--max-pool-count", "5"]
        if not s["mux"]:
            cmd.append("--no-mux")
        if s["tls"] or s["protocol"] == "quic":
            cmd += ["--tls", "--cert", f"{self.dir}/relay.pem", "--key", f"{self.dir}/relay.key"]
        out = f"{self.dir}/relay-{t}.log"
        p = self.start("relay", cmd, out=out, prio=self.RAISED)
        end = time.monotonic() + 10
        while True:
            with open(out) as f:
                if "relay listening" in f.read():
                    break
            if p.poll() is not None or time.monotonic() > end:
                raise Fail(f"relay for {t} did not start: {open(out).read()[-300:]}")
            time.sleep(0.02)
        self.relays[t] = p
        return p

    def start_client(self, t):
        s = TRANSPORTS[t]
        b = lambda v: "true" if v else "false"
        i = self.index(t)
        toml = f"""serverAddr = "{RELAY_WAN_IP}"
serverPort = {7000 + i}
loginFailExit = false
auth.method = "token"
auth.token = "{self.token}"
transport.protocol = "{s['protocol']}"
transport.tcpMux = {b(s['mux'])}
transport.tls.enable = {b(s['tls'])}
transport.tls.trustedCaFile = "{self.dir}/ca.pem"
"""
        for k, (name, typ, port) in enumerate(PROXIES):
            toml += f"""
[[proxies]]
name = "{name}"
type = "{typ}"
localIP = "127.0.0.1"
localPort = {port}
remotePort = {6000 + 10 * i + k}
"""
            if port == TEXT_PORT:
                toml += "transport.useCompression = true\n"
        path = f"{self.dir}/client-{t}.toml"
        with open(path, "w") as f:
            f.write(toml)
        self.clients[t] = self.start("home", [self.bin("tools/clientrun/cmd/qevc-run"), path],
                                     out=f"{self.dir}/client-{t}.log", prio=[])

    def restart_client(self, t):
        """A fresh session: the client of `t` starts again and logs in anew."""
        self.stop(self.clients[t])
        self.start_client(t)
        if not self.ready(t, 30):
            log(f"{t}: no service within 30 s of the client's start")

    def probe(self, t, within):
        """(tcp_ok, udp_ok) monotonic seconds of the first working public TCP connection and
        datagram of `t`, or None."""
        r = self.run("player", [self.bin("bench/wan_traffic"), "probe", "--tcp", self.public(t, PUB_ECHO),
                                "--udp", self.public(t, PUB_GAME), "--within", str(within)],
                     timeout=within + 10, check=False)
        m = re.search(r"tcp_ok=([\d.]+) udp_ok=([\d.]+)", r.stdout)
        return (float(m.group(1)), float(m.group(2))) if m else None

    def ready(self, t, within=20):
        return self.probe(t, within) is not None

    # -- measurements ---------------------------------------------------------------------------

    def cpu_seconds(self, p):
        try:
            with open(f"/proc/{p.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (OSError, IndexError, ValueError):
            return None

    def game_cmd(self, t, seconds, window=0):
        return [self.bin("bench/wan_traffic"), "game", "--to", self.public(t, PUB_GAME),
                "--seconds", str(seconds), "--window", str(window)]

    @staticmethod
    def game_figures(out):
        """The round trips that `wan_traffic game` printed: the whole run's, with the list of its
        windows' ("windows"), or None when nothing came back."""
        def parse(line):
            m = dict(re.findall(r"(\w+)=([-\d.]+)", line))
            if "p99_ms" not in m or float(m["received"]) == 0:
                return None
            return {"median": float(m["median_ms"]), "p99": float(m["p99_ms"]),
                    "lost": float(m["lost_pct"])}
        lines = out.splitlines()
        whole = parse(next((l for l in lines if l.startswith("sent=")), ""))
        if whole:
            whole["windows"] = [parse(l) for l in lines if l.startswith("window=")]
        return whole

    def game(self, t, seconds, window=0):
        r = self.run("player", self.game_cmd(t, seconds, window), timeout=seconds + 20, check=False)
        return self.game_figures(r.stdout)

    @staticmethod
    def window_rates(out):
        return [float(x) for x in re.findall(r"^window=\d+ mbit=([\d.]+)", out, re.M)]

    def fetch_start(self, t, source, seconds):
        port = PUB_TEXT if source == "text" else PUB_PATTERN
        return self.start_output("player", [self.bin("bench/wan_traffic"), "fetch", "--from",
                                            self.public(t, port), "--pattern",
                                            "text" if source == "text" else "bulk",
                                            "--seconds", str(seconds), "--window", str(WINDOW_S)])

    def start_output(self, host, cmd):
        """Starts `cmd` in `host` with its standard output taken by `collect`."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns[host], *self.RT, *self.env, *cmd],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                             start_new_session=True)
        with self.lock:
            self.procs.append(p)
        return p

    def collect(self, p, timeout):
        try:
            out, _ = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, _ = p.communicate()
        self.stop(p)
        return out

    @staticmethod
    def fetch_figures(out):
        m = dict(re.findall(r"(\w+)=([-\d.]+)", out.splitlines()[-1] if out.strip() else ""))
        if "mbit" not in m:
            return None
        return {"bulk": float(m["mbit"]), "intact": m["intact"] == "1", "ended": m["ended"] == "1",
                "bulk_windows": Bench.window_rates(out)}

    def download(self, t, source):
        """Game traffic from the first second of a download of `source` (pattern or text): the
        game's figures, whole and by window, with the download's Mbit/s."""
        secs = self.args.download_seconds
        meters = self.cpu_start(t)
        fetch = self.fetch_start(t, source, secs + 0.5)
        g = self.game(t, secs, WINDOW_S)
        f = self.fetch_figures(self.collect(fetch, secs + 30))
        if g is None:
            return None
        g.update(f or {"bulk": None})
        if g.get("bulk_windows"):
            g["bulk_windows"] = g["bulk_windows"][:len(g["windows"])]  # the game's spans
        g["client_cpu"] = self.cpu_end(meters)[0]
        return g

    def flood(self, t, link):
        """UDP pushed through the tunnel at the link's rate, alone for FLOOD_ALONE_S and then
        beside a download: the download's Mbit/s by window and whether it was intact and lasted;
        the flood's echoed Mbit/s beside the download ("flood") and alone ("flood_alone")."""
        secs = self.args.download_seconds
        flood = self.start_output("player", [
            self.bin("bench/wan_traffic"), "flood", "--to", self.public(t, PUB_GAME), "--mbit",
            str(link.mbit()), "--seconds", str(secs + FLOOD_ALONE_S), "--window", str(WINDOW_S)])
        time.sleep(FLOOD_ALONE_S)
        fetch = self.fetch_start(t, "pattern", secs)
        f = self.fetch_figures(self.collect(fetch, secs + 30))
        rates = self.window_rates(self.collect(flood, secs + 30))
        alone = FLOOD_ALONE_S // WINDOW_S
        if f is None or len(rates) <= alone:
            return None
        f["flood_alone"] = statistics.mean(rates[:alone])
        f["flood"] = statistics.mean(rates[alone:])
        return f

    def instruments(self):
        """The instruments against themselves: the traffic tools between the player and a copy
        of the services on the relay host, with no emulated link between, so that they are seen
        to carry well above the link's rate."""
        tool = self.bin("bench/wan_traffic")
        self.start("relay", [tool, "serve", "--udp", str(GAME_PORT + 100), "--tcp",
                             str(ECHO_PORT + 100), "--bulk", str(PATTERN_PORT + 100)],
                   out=f"{self.dir}/instruments.log")
        self.wait_log(f"{self.dir}/instruments.log", "serving", "the instruments' services")
        at = lambda port: f"{RELAY_PUB_IP}:{port + 100}"
        want = 2 * FAST_BYTES_PER_S * 8 // 1_000_000
        fetch = self.run("player", [tool, "fetch", "--from", at(PATTERN_PORT), "--pattern", "bulk",
                                    "--seconds", "2"], check=False).stdout
        flood = self.run("player", [tool, "flood", "--to", at(GAME_PORT), "--mbit", str(want),
                                    "--seconds", "2"], check=False).stdout
        game = self.game_figures(self.run("player", [tool, "game", "--to", at(GAME_PORT),
                                                     "--seconds", "2"], check=False).stdout)
        f = self.fetch_figures(fetch) or {"bulk": 0, "intact": False}
        m = re.search(r"echoed_mbit=([\d.]+)", flood)
        echoed = float(m.group(1)) if m else 0
        log(f"instruments, player to the relay host without the link: fetch {f['bulk']:.0f} Mbit/s "
            f"({'intact' if f['intact'] else 'NOT INTACT'}), flood {echoed:.0f} of {want} Mbit/s "
            f"echoed, game round trip {game['median'] if game else -1:.1f} / "
            f"{game['p99'] if game else -1:.1f} ms")
        if f["bulk"] < want or echoed < 0.95 * want or not game or game["p99"] > 5:
            log("  WARNING: an instrument carries less than twice the link's rate or adds delay: "
                "its figures below may be its own")

    def bulk_start(self, t, down, seconds):
        """Starts one iperf3 transfer (home to player when `down`); bulk_end gives its Mbit/s."""
        server = self.start("home", ["iperf3", "-s", "-1", "--forceflush", "-p", str(IPERF_PORT)],
                            out=f"{self.dir}/iperf-server.log")
        self.wait_log(f"{self.dir}/iperf-server.log", "Server listening", "iperf3 server", server)
        host, port = self.public(t, PUB_BULK).split(":")
        cmd = ["iperf3", "-c", host, "-p", port, "-t", str(seconds), "-O", "1", "-J",
               "--connect-timeout", "5000"] + (["-R"] if down else [])
        client = self.start_output("player", cmd)
        return (server, client, seconds, self.cpu_start(t))

    def cpu_start(self, t):
        meters = [p for p in (self.clients.get(t), self.relays.get(t)) if p]
        return [(p, self.cpu_seconds(p)) for p in meters], time.monotonic()

    def cpu_end(self, started):
        """CPU % of the client and the relay of a transport since cpu_start."""
        meters, t0 = started
        elapsed = time.monotonic() - t0
        cpu = []
        for p, before in meters:
            after = self.cpu_seconds(p)
            cpu.append(None if before is None or after is None else 100 * (after - before) / elapsed)
        return cpu + [None] * (2 - len(cpu))

    def bulk_end(self, started):
        server, client, seconds, meters = started
        out = self.collect(client, seconds + 25)
        self.stop(server, wait=2)
        cpu = self.cpu_end(meters)
        try:
            mbit = json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError, TypeError):
            return None
        return {"mbit": mbit, "client_cpu": cpu[0], "relay_cpu": cpu[1]}

    def measure(self, fig, t, round_no, link):
        if not self.ready(t):
            return None
        recorders = self.perf_start(f"{fig}-{t}-r{round_no + 1}", t)
        try:
            return self.measure_ready(FIGURES[fig], t, link)
        finally:
            for r in recorders:
                self.stop(r, signal.SIGINT, wait=30)

    def perf_start(self, name, t):
        """With --perf: CPU profiles (perf record, call graphs) of the client and the relay of
        `t` while it is measured, into the --perf folder as NAME-client.data, NAME-relay.data."""
        if not self.args.perf or t == "direct":
            return []
        recorders = []
        for role, p in (("client", self.clients.get(t)), ("relay", self.relays.get(t))):
            if p and p.poll() is None:
                out = os.path.join(self.args.perf, f"{name}-{role}.data")
                r = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-o", out,
                                      "-p", str(p.pid)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
                with self.lock:
                    self.procs.append(r)
                recorders.append(r)
        return recorders

    def measure_ready(self, figure, t, link):
        a = self.args
        kind = figure.kind
        if kind == "download":
            return self.download(t, figure.source)
        if kind == "flood":
            return self.flood(t, link)
        if kind == "game":
            return self.game(t, a.seconds)
        if kind in ("bulk-down", "bulk-up"):
            return self.bulk_end(self.bulk_start(t, kind == "bulk-down", a.seconds))
        # Game traffic while a transfer runs: the game begins once the transfer is past its
        # start and ends (its last echoes included) before the transfer does.
        started = self.bulk_start(t, kind == "game-bulk-down", a.seconds + 4)
        time.sleep(1.5)
        g = self.game(t, a.seconds)
        b = self.bulk_end(started)
        if g is None:
            return None
        g["bulk"] = b["mbit"] if b else None
        return g

    def recoveries(self, transports, cause):
        """Seconds from the moment `cause()` returns (the link back, the relay started again)
        until a new public TCP connection and a datagram work, for every transport at once."""
        results = {}

        def one(t, t0):
            ok = self.probe(t, 120)
            results[t] = max(ok) - t0 if ok else None

        t0s = cause()
        threads = [threading.Thread(target=one, args=(t, t0s[t])) for t in transports]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        return results

    def blackout_round(self, transports, seconds):
        for t in transports:
            self.ready(t, 30)
        self.blackout(True)
        time.sleep(seconds)

        def back():
            self.blackout(False)
            now = time.monotonic()
            return {t: now for t in transports}

        return self.recoveries(transports, back)

    def restart_round(self, transports, sig):
        tunnels = [t for t in transports if TRANSPORTS[t]]
        for t in tunnels:
            self.ready(t, 30)

        def restart():
            for t in tunnels:
                self.stop(self.relays[t], sig)
            time.sleep(RELAY_DOWN_S)
            t0 = {}
            for t in tunnels:
                self.start_relay(t)
                t0[t] = time.monotonic()
            return t0

        return self.recoveries(tunnels, restart)


# -- the tables -----------------------------------------------------------------------------------

def median_of(values, key):
    v = [x[key] for x in values if x is not None and x.get(key) is not None]
    return statistics.median(v) if v else None


def fmt(v, digits=0):
    if v is None:
        return "-"
    return f"{v:,.{digits}f}"


def kcp_bound_mbit(rtt_ms, window=KCP_SEND_WINDOW):
    return window * KCP_MTU * 8 / (rtt_ms / 1000 + KCP_INTERVAL_S) / 1e6


class Report:
    """Medians of every figure, their tables and the verdict on each target."""

    def __init__(self, transports):
        self.transports = transports
        self.cells = {}  # (figure, link index, transport) -> median dict
        self.verdicts = []  # (figure, text)
        self.figure = ""  # the figure whose targets are being judged
        self.download_seconds = DOWNLOAD_S

    def table(self, header, rows):
        widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
        line = lambda r: "  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
        log(line(header))
        for r in rows:
            log(line(r))

    def verdict(self, text, met):
        line = f"{text}: {'met' if met else 'not met'}" if met is not None else f"{text}: not measured"
        self.verdicts.append((self.figure, line))
        log("  target: " + line)


# The game's added p99 that each transport's download targets allow, in every window.
WINDOW_LIMITS = (("mux-tls", 15), ("quic", 30), ("kcp", 30))
COMPRESSED_LIMIT = 20
QUIC_LOSS_P99 = 150


def window_verdict(rep, label, c, d, limit):
    """Whether no window of `c` has a p99 more than `limit` ms above direct's same window."""
    if not (c and d and c.get("windows") and d.get("windows")):
        rep.verdict(f"{label}: no {WINDOW_S} s window's p99 more than {limit} ms above direct's",
                    None)
        return
    excess = [(cw["p99"] - dw["p99"], i) for i, (cw, dw) in enumerate(zip(c["windows"],
                                                                          d["windows"]))
              if cw and dw]
    worst, at = max(excess) if excess else (None, None)
    rep.verdict(f"{label}: no {WINDOW_S} s window's p99 more than {limit} ms above direct's"
                + (f" (worst {worst:+.0f} in window {at})" if excess else ""),
                len(excess) == len(d["windows"]) and worst <= limit)


def game_targets(rep, fig, li, cells, own_rates):
    """The targets of game traffic, on link `li` of figure `fig`."""
    figure = FIGURES[fig]
    d = cells.get("direct")
    measured = [t for t, _ in WINDOW_LIMITS if t in rep.transports]
    if fig in DOWNLOAD_TARGETS:
        for t, limit in WINDOW_LIMITS:
            if t in measured:
                window_verdict(rep, f"{figure.link_label(li)}: {t}", cells.get(t), d, limit)
        c = cells.get("mux-tls")
        if "mux-tls" not in measured or li != 0 or not figure.fresh:
            return
        if figure.links[0].capped:
            rep.verdict("mux-tls: no more game datagrams lost than direct"
                        + (f" ({c['lost']:.2f} % / {d['lost']:.2f} %)" if c and d else ""),
                        None if not (c and d) else c["lost"] <= d["lost"])
        elif figure.links[0].queue == "shallow":
            ref = own_rates.get(False, {}).get("mux-tls")
            rep.verdict("mux-tls: bulk at least 0.9 of its rate without game traffic"
                        + (f" ({c['bulk']:.0f} / {ref:.0f} Mbit/s = {c['bulk'] / ref:.2f})"
                           if ref and c and c.get("bulk") else " (needs bulk-down in the run)"),
                        None if not (ref and c and c.get("bulk")) else c["bulk"] >= 0.9 * ref)
    elif fig == "game-bulk-down-loss":
        q = cells.get("quic")
        if "quic" in rep.transports:
            rep.verdict(f"quic: p99 at most {QUIC_LOSS_P99} ms" + (f" ({q['p99']:.0f})" if q else ""),
                        None if not q else q["p99"] <= QUIC_LOSS_P99)
    elif fig == "compressed-bulk":
        for t in measured:
            window_verdict(rep, t, cells.get(t), d, COMPRESSED_LIMIT)
    elif not figure.judged:
        log("  target: none (retired: the relay's own send path sets it; measured only)")
    else:
        log("  target: none (compare with direct)")


def flood_targets(rep, link, cells, own_rates):
    """The download beside a flood lasts, arrives intact and keeps a tenth of its own rate in
    every window; the flood keeps at least half of what it carried alone."""
    own = own_rates.get(link.capped, {})
    for t in rep.transports[1:]:
        c = cells.get(t)
        label = (f"{t}: the download lasts, intact, each window at least 0.1 of its own rate; the "
                 f"flood keeps at least 0.5 of its rate alone")
        if not (c and own.get(t) and c.get("bulk_windows")):
            rep.verdict(label + ("" if own.get(t) else f" (needs {OWN_RATE[link.capped]} in the run)"),
                        None)
            continue
        worst = min(c["bulk_windows"])
        ok = (c["intact"] and not c["ended"] and worst >= 0.1 * own[t]
              and c["flood"] >= 0.5 * c["flood_alone"])
        rep.verdict(f"{label} ({'intact' if c['intact'] else 'NOT INTACT'}, "
                    f"{'torn down' if c['ended'] else 'lasted'}, worst window {worst:.1f} of "
                    f"{own[t]:.0f} Mbit/s, flood {c['flood']:.0f} of {c['flood_alone']:.0f})", ok)


def bulk_targets(rep, fig, link, cells):
    d = cells.get("direct")
    if fig in ("bulk-down", "bulk-down-100", "bulk-down-loss"):
        share = 0.5 if link.loss_pct else 0.8
        q = cells.get("quic")
        if "quic" in rep.transports:
            rep.verdict(f"quic at least {share} of direct"
                        + (f" ({q['mbit'] / d['mbit']:.2f})" if q and d else ""),
                        None if not (q and d) else q["mbit"] >= share * d["mbit"])
        k = cells.get("kcp")
        if "kcp" in rep.transports and not link.loss_pct:
            bound = kcp_bound_mbit(link.rtt_ms)
            rep.verdict(f"kcp at least 0.9 of its send window's bound {bound:.1f} Mbit/s"
                        + (f" ({k['mbit'] / bound:.2f})" if k else ""),
                        None if not k else k["mbit"] >= 0.9 * bound)
    else:
        log("  target: none (compare with direct)")


def main():
    ap = argparse.ArgumentParser(prog="bench-wan.sh", description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int)
    ap.add_argument("--seconds", type=int, help="length of each transfer and game run")
    ap.add_argument("--only", help="figures, comma-separated (--list names them)")
    ap.add_argument("--transports", help="transports, comma-separated; direct is always measured")
    ap.add_argument("--blackouts", help="blackout lengths in seconds, comma-separated")
    ap.add_argument("--download-seconds", type=int,
                    help=f"length of the downloads measured in windows (default {DOWNLOAD_S})")
    ap.add_argument("--queues", help="the shallow and the deep queue in ms, e.g. 8,50")
    ap.add_argument("--cc", help="the TCP senders' congestion control (default cubic, as Windows "
                                 "sends, where the kernel has it)")
    ap.add_argument("--prefix", default=os.environ.get("QEV_WAN_PREFIX", "qwan"))
    ap.add_argument("--build", default=os.environ.get("QEV_WAN_BUILD", "build/release"))
    ap.add_argument("--perf", help="a folder for CPU profiles of each tunnel's client and relay")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.queues:
        try:
            QUEUE_MS["shallow"], QUEUE_MS["deep"] = (int(x) for x in a.queues.split(","))
        except ValueError:
            ap.error("--queues: two whole numbers of ms, e.g. 8,50")
    if a.list:
        for k, f in FIGURES.items():
            log(f"{k:20} {f.title} ({' / '.join(l.text() for l in f.links)})")
        log("transports: " + ", ".join(TRANSPORTS))
        return 0
    a.rounds = a.rounds or (1 if a.quick else 3)
    a.seconds = a.seconds or (4 if a.quick else 6)
    a.download_seconds = a.download_seconds or (8 if a.quick else DOWNLOAD_S)
    if a.cc is None:
        with open("/proc/sys/net/ipv4/tcp_available_congestion_control") as f:
            a.cc = "cubic" if "cubic" in f.read().split() else None
    blackouts = [int(x) for x in (a.blackouts or ("5,15" if a.quick else "15,60")).split(",")]
    figures = a.only.split(",") if a.only else list(FIGURES)
    for f in figures:
        if f not in FIGURES:
            ap.error(f"no figure {f} (--list names them)")
    transports = ["direct"] + [t for t in (a.transports.split(",") if a.transports else TRANSPORTS)
                               if t != "direct"]
    for t in transports:
        if t not in TRANSPORTS:
            ap.error(f"no transport {t} (--list names them)")
    if a.perf:
        if not shutil.which("perf"):
            ap.error("--perf needs perf (Debian's linux-perf)")
        os.makedirs(a.perf, exist_ok=True)
    if not re.fullmatch(r"[a-z0-9]{1,8}", a.prefix):
        ap.error("--prefix: 1 to 8 lower-case letters or digits")

    b = Bench(a)
    rep = Report(transports)
    rep.download_seconds = a.download_seconds

    def on_signal(sig, _):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    status = 0
    b.dir = tempfile.mkdtemp(prefix=f"{a.prefix}-wan-")
    try:
        log(f"WAN benchmark: {', '.join(transports)}; {a.rounds} round(s), {a.seconds} s runs, "
            f"{a.download_seconds} s downloads in {WINDOW_S} s windows; queues "
            f"{QUEUE_MS['shallow']} / {QUEUE_MS['deep']} ms; game figures are round trips; "
            f"namespaces {a.prefix}-home/-relay/-player; {load_text()}")
        b.make_network()
        log(f"TCP congestion control {b.congestion} on every sender"
            + (" (each socket chooses it: bench/wan_cc)" if b.env else "")
            + f"; the relay host's unsent queue per socket at most {RELAY_NOTSENT_LOWAT // 1024} KiB")
        b.make_pki()
        b.start("home", [b.bin("bench/wan_traffic"), "serve", "--udp", str(GAME_PORT), "--tcp",
                         str(ECHO_PORT), "--bulk", str(PATTERN_PORT), "--text", str(TEXT_PORT)],
                out=f"{b.dir}/services.log")
        b.instruments()
        for t in transports[1:]:
            b.start_relay(t)
            b.start_client(t)
        for t in transports:
            if not b.ready(t, 30):
                log(f"{t}: no service through it within 30 s; its client log ends:")
                try:
                    log(open(f"{b.dir}/client-{t}.log").read()[-1000:])
                except OSError:
                    pass
        run_figures(b, rep, figures, transports, blackouts)
        print_summary(rep, figures)
        log(f"end: {load_text()}")
    except Fail as e:
        log(f"bench-wan: {e}")
        status = 1
    except KeyboardInterrupt:
        log("bench-wan: interrupted")
        status = 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for p in list(b.procs):
            b.stop(p, wait=3)
        b.remove_namespaces()
        if os.environ.get("QEV_WAN_KEEP"):
            log(f"kept the run's folder (logs of every client and relay): {b.dir}")
        else:
            subprocess.run(["rm", "-rf", b.dir])
    return status


def run_figures(b, rep, figures, transports, blackouts):
    a = b.args
    own_rates = {}  # capped -> transport -> Mbit/s of bulk alone, for the targets beside it
    # Bulk alone first: the targets of traffic beside a transfer compare with it.
    for fig in sorted(figures, key=lambda f: not FIGURES[f].kind.startswith("bulk")):
        figure = FIGURES[fig]
        kind, links = figure.kind, figure.links
        rep.figure = fig
        if kind in ("blackout", "restart"):
            continue
        log(f"\n== {fig}: {figure.title}; {load_text()}")
        per = [{t: [] for t in transports} for _ in links]
        for r in range(a.rounds):
            order = transports if r % 2 == 0 else transports[::-1]
            for t in order:
                if figure.fresh and TRANSPORTS[t]:
                    b.restart_client(t)
                for li, link in enumerate(links):
                    b.set_link(link)
                    per[li][t].append(b.measure(fig, t, r, link))
        for li, link in enumerate(links):
            log(f"-- {figure.link_label(li)}")
            cells = {t: medians(per[li][t]) for t in transports}
            rep.cells[(fig, li)] = cells
            if kind == "flood":
                flood_table(rep, transports, cells, per[li], own_rates.get(link.capped, {}))
                flood_targets(rep, link, cells, own_rates)
            elif kind.startswith("game") or kind == "download":
                game_table(rep, kind, transports, cells, per[li])
                game_targets(rep, fig, li, cells, own_rates)
            else:
                bulk_table(rep, kind, link, transports, cells, per[li])
                bulk_targets(rep, fig, link, cells)
                if li == 0 and fig == OWN_RATE[link.capped]:
                    own_rates[link.capped] = {t: c["mbit"] for t, c in cells.items() if c}
    for fig in figures:
        figure = FIGURES[fig]
        rep.figure = fig
        if figure.kind == "blackout":
            b.set_link(FAST)
            for secs in blackouts:
                rep.figure = f"{fig} {secs} s"
                log(f"\n== {fig}: {figure.title} of {secs} s; {load_text()}")
                rounds = [b.blackout_round(transports, secs) for _ in range(a.rounds)]
                recovery_table(rep, fig, f"{secs} s", transports, rounds, 2)
        elif figure.kind == "restart":
            b.set_link(FAST)
            # Retired: an idle session learns of a relay that came back only at its next
            # keep-alive, which the Parts fix (kcp: the multiplexer's 30 s; quic after a kill: its
            # 10 s), so those are measured only.
            for name, sig, retired in (("stopped", signal.SIGTERM, {"kcp"}),
                                       ("killed", signal.SIGKILL, {"kcp", "quic"})):
                rep.figure = f"{fig} {name}"
                log(f"\n== {fig}: {figure.title}: {name}, down {RELAY_DOWN_S:g} s; {load_text()}")
                rounds = [b.restart_round(transports, sig) for _ in range(a.rounds)]
                recovery_table(rep, fig, name, [t for t in transports if TRANSPORTS[t]], rounds, 5,
                               retired)


def medians(vals):
    """The median across rounds of each figure of a transport, window by window too; None when
    every round failed."""
    ok = [v for v in vals if v is not None]
    if not ok:
        return None
    keys = {k for v in ok for k, x in v.items()
            if isinstance(x, (int, float)) and not isinstance(x, bool)}
    cell = {k: median_of(ok, k) for k in keys}
    if any("intact" in v for v in ok):
        cell["intact"] = all(v.get("intact", False) for v in ok)
        cell["ended"] = any(v.get("ended", True) for v in ok)
    for k in ("windows", "bulk_windows", "flood_windows"):
        lists = [v[k] for v in ok if v.get(k)]
        if not lists:
            continue
        n = min(len(x) for x in lists)
        if k == "windows":
            cell[k] = [None if any(x[i] is None for x in lists) else
                       {m: statistics.median(x[i][m] for x in lists) for m in ("median", "p99", "lost")}
                       for i in range(n)]
        else:
            cell[k] = [statistics.median(x[i] for x in lists) for i in range(n)]
    return cell


def game_table(rep, kind, transports, cells, per):
    d = cells.get("direct")
    header = ["transport", "median ms", "p99 ms", "lost %", "over direct"]
    if kind != "game":
        header.append("bulk Mbit/s")
    header.append("rounds (median/p99)")
    rows = []
    for t in transports:
        c = cells[t]
        rounds = " ".join(f"{v['median']:.0f}/{v['p99']:.0f}" if v else "failed" for v in per[t])
        if not c:
            rows.append([t, "failed", "", "", ""] + ([""] if kind != "game" else []) + [rounds])
            continue
        over = (f"{c['median'] - d['median']:+.0f} / {c['p99'] - d['p99']:+.0f}"
                if d and t != "direct" else "")
        row = [t, fmt(c["median"], 1), fmt(c["p99"], 1), fmt(c["lost"], 2), over]
        if kind != "game":
            row.append(fmt(c.get("bulk")))
        rows.append(row + [rounds])
    rep.table(header, rows)
    n = max((len(c["windows"]) for c in cells.values() if c and c.get("windows")), default=0)
    if not n:
        return
    log(f"p99 ms by {WINDOW_S} s window from the download's start (median of rounds), and its "
        f"Mbit/s:")
    end = rep.download_seconds
    header = (["transport"] + [f"{WINDOW_S * i}-{min(WINDOW_S * (i + 1), end)} s" for i in range(n)]
              + ["Mbit/s"])
    rows = []
    for t in transports:
        c = cells[t]
        ws = (c or {}).get("windows") or []
        row = [t] + [fmt(w["p99"]) if w else "-" for w in ws] + ["-"] * (n - len(ws))
        rates = (c or {}).get("bulk_windows") or []
        rows.append(row + [" ".join(fmt(x) for x in rates)])
    rep.table(header, rows)


def flood_table(rep, transports, cells, per, own):
    header = ["transport", "bulk Mbit/s", "worst window", "own rate", "intact", "lasted",
              "flood echoed Mbit/s (alone)", "bulk by window"]
    rows = []
    for t in transports:
        c = cells[t]
        if not c:
            rows.append([t, "failed"] + [""] * 6)
            continue
        rows.append([t, fmt(c["bulk"]), fmt(min(c["bulk_windows"]) if c.get("bulk_windows") else None, 1),
                     fmt(own.get(t)), "yes" if c["intact"] else "NO", "no" if c["ended"] else "yes",
                     f"{fmt(c['flood'])} ({fmt(c['flood_alone'])})",
                     " ".join(fmt(x) for x in c.get("bulk_windows", []))])
    rep.table(header, rows)


def bulk_table(rep, kind, link, transports, cells, per):
    d = cells.get("direct")
    header = ["transport", "Mbit/s", "of direct", "client CPU %", "relay CPU %", "rounds Mbit/s"]
    rows = []
    for t in transports:
        c = cells[t]
        rounds = " ".join(fmt(v["mbit"]) if v else "failed" for v in per[t])
        if not c:
            rows.append([t, "failed", "", "", "", rounds])
            continue
        share = f"{c['mbit'] / d['mbit']:.2f}" if d and d["mbit"] else ""
        label = t
        if t == "kcp" and not link.loss_pct:
            up = kind == "bulk-up"
            bound = kcp_bound_mbit(link.rtt_ms, KCP_RECEIVE_WINDOW if up else KCP_SEND_WINDOW)
            label += f" ({'receive' if up else 'send'} window bound {bound:.1f})"
        rows.append([label, fmt(c["mbit"]), share, fmt(c.get("client_cpu")),
                     fmt(c.get("relay_cpu")) if t != "direct" else "", rounds])
    rep.table(header, rows)


def recovery_table(rep, fig, label, transports, rounds, bound, retired=()):
    rows, cells = [], {}
    for t in transports:
        vals = [r.get(t) for r in rounds]
        ok = [v for v in vals if v is not None]
        med = statistics.median(ok) if len(ok) == len(vals) else None
        cells[t] = None if med is None else {"seconds": med}
        rows.append([t + (" (retired: measured only)" if t in retired else ""),
                     fmt(med, 2) if med is not None else "failed",
                     " ".join(fmt(v, 2) for v in vals)])
    rep.cells[(fig, label)] = cells
    rep.table(["transport", "seconds", "rounds"], rows)
    judged = [t for t in transports if t != "direct" and t not in retired]
    worst = [cells[t]["seconds"] if cells[t] else None for t in judged]
    rep.verdict(f"every transport within {bound} s"
                + (f" ({', '.join(sorted(retired))} retired)" if retired else ""),
                None if not judged else (None not in worst and max(worst) <= bound))


def print_summary(rep, figures):
    log("\n== summary (medians; game: median / p99 ms [lost %] and the worst window's p99; bulk: "
        "Mbit/s; flood: bulk Mbit/s, worst window / flood echoed; recovery: s)")
    header = ["figure"] + rep.transports
    rows = []
    for fig in figures:
        figure = FIGURES[fig]
        keys = [k for k in rep.cells if k[0] == fig]
        for key in keys:
            cells = rep.cells[key]
            label = fig
            if len(keys) > 1:
                label += " " + (figure.link_label(key[1]) if isinstance(key[1], int) else key[1])
            row = [label]
            for t in rep.transports:
                c = cells.get(t)
                if t not in cells:
                    row.append("-")
                elif not c:
                    row.append("failed")
                elif "flood" in c:
                    worst = min(c["bulk_windows"]) if c.get("bulk_windows") else 0
                    row.append(f"{c['bulk']:.0f}, {worst:.0f} / {c['flood']:.0f}"
                               + ("" if c["intact"] and not c["ended"] else " !"))
                elif "p99" in c:
                    cell = f"{c['median']:.0f} / {c['p99']:.0f}"
                    if c["lost"]:
                        cell += f" [{c['lost']:.1f}]"
                    ws = [w["p99"] for w in c.get("windows") or [] if w]
                    if ws:
                        cell += f" w{max(ws):.0f}"
                    row.append(cell)
                elif "mbit" in c:
                    row.append(f"{c['mbit']:.0f}")
                else:
                    row.append(f"{c['seconds']:.1f}")
            rows.append(row)
    rep.table(header, rows)
    log("\n== targets of this run")
    for fig, line in rep.verdicts:
        log(f"{fig}: {line}")


if __name__ == "__main__":
    sys.exit(main())
