#!/usr/bin/env python3
"""The WAN benchmark's driver (scripts/bench-wan.sh starts it; its header says how to use it).

Three hosts in network namespaces of the run's own: "home" (the local services and the tunnel
clients), "relay" (one relay test peer per transport, and the direct path: an nft DNAT to home)
and "player". Home and relay are joined by two vde switches and a wirefilter between them, whose
delay, loss and rate cap are set through its management socket for each figure; relay and player
by a veth pair. Every figure is measured for every transport, rounds alternating the order, and
the median across rounds is printed beside direct with the figure's target.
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
IPERF_PORT, ECHO_PORT, GAME_PORT = 5201, 7001, 7002  # the local services on home
# The home link's rate: 200 Mbit/s (the emulator's own limit is well above on an idle machine, and
# a fixed rate keeps the figures from following the machine's load), or the cap of 50 Mbit/s.
FAST_BYTES_PER_S = 25_000_000
CAP_BYTES_PER_S = 6_250_000
QUEUE_BYTES = 200_000  # the link's queue beyond what is in flight: 32 ms at 50 Mbit/s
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
    """What the home link does: one-way delay, loss in each direction, a rate cap or none."""

    def __init__(self, rtt_ms=40, loss_pct=0.0, capped=False):
        self.rtt_ms, self.loss_pct, self.capped = rtt_ms, loss_pct, capped

    def text(self):
        t = f"round trip {self.rtt_ms} ms"
        if self.loss_pct:
            t += f", {self.loss_pct:g} % loss each way"
        rate = CAP_BYTES_PER_S if self.capped else FAST_BYTES_PER_S
        t += f", {rate * 8 // 1_000_000} Mbit/s"
        return t


# id: (title, kind, links). kind: "game" (no bulk), "game-bulk-down"/"game-bulk-up" (game during
# a bulk transfer), "bulk-down"/"bulk-up", "blackout", "restart".
FIGURES = {
    "game-idle": ("game datagrams, idle link", "game", [Link()]),
    "game-loss": ("game datagrams, 1 % loss", "game", [Link(loss_pct=1)]),
    "game-bulk-down": ("game datagrams while one bulk TCP transfer runs from home to a player",
                       "game-bulk-down", [Link()]),
    "game-bulk-up": ("the same, transfer from a player to home", "game-bulk-up", [Link()]),
    "game-bulk-down-loss": ("the same with 1 % loss, home to player", "game-bulk-down",
                            [Link(loss_pct=1)]),
    "bulk-down": ("bulk TCP, one stream, home to player", "bulk-down", [Link()]),
    "bulk-down-100": ("the same at round trip 100 ms", "bulk-down", [Link(rtt_ms=100)]),
    "bulk-up": ("the same, player to home", "bulk-up", [Link()]),
    "bulk-down-loss": ("bulk at 1 % loss, home to player", "bulk-down", [Link(loss_pct=1)]),
    "cap-game-down": ("home link capped: game datagrams during a home-to-player download",
                      "game-bulk-down", [Link(capped=True)]),
    "cap-game-up": ("the same, player-to-home upload", "game-bulk-up", [Link(capped=True)]),
    "cap-bulk": ("bulk on the capped link, home to player, at 40 / 100 ms", "bulk-down",
                 [Link(capped=True), Link(rtt_ms=100, capped=True)]),
    "blackout": ("service again after a blackout of the home link", "blackout", [Link()]),
    "relay-restart": ("service again after the relay is stopped / killed and restarted",
                      "restart", [Link()]),
}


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

    # -- processes ------------------------------------------------------------------------------

    # The link and the instruments (switches, wire, traffic tools, iperf3) run at a real-time
    # priority, so that the load of a shared machine falls on what is measured and not on the
    # network or the stopwatch; the relay test peer, a data centre's server, runs at a raised one.
    RT = ["chrt", "-f", "20"]
    RAISED = ["nice", "-n", "-10"]

    def run(self, host, cmd, timeout=30, check=True, prio=RT):
        full = ["ip", "netns", "exec", self.ns[host], *prio, *cmd]
        r = subprocess.run(full, capture_output=True, text=True, timeout=timeout)
        if check and r.returncode != 0:
            raise Fail(f"{' '.join(cmd)}: {(r.stderr or r.stdout).strip()[-400:]}")
        return r

    def start(self, host, cmd, out=None, stdin=subprocess.DEVNULL, prio=RT):
        full = ["ip", "netns", "exec", self.ns[host], *prio, *cmd]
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
        self.congestion = self.run("home", ["sysctl", "-n", "net.ipv4.tcp_congestion_control"],
                                   prio=[]).stdout.strip()
        # The direct path: the relay host forwards its public ports 6000-6002 to home's services.
        self.nft("relay", f"""
table ip wan_direct {{
  chain pre {{
    type nat hook prerouting priority dstnat; policy accept;
    iifname "pub0" tcp dport 6000 dnat to {HOME_IP}:{IPERF_PORT}
    iifname "pub0" tcp dport 6001 dnat to {HOME_IP}:{ECHO_PORT}
    iifname "pub0" udp dport 6002 dnat to {HOME_IP}:{GAME_PORT}
  }}
}}""")
        r = self.run("home", ["ping", "-c", "3", "-i", "0.2", "-W", "2", RELAY_WAN_IP], check=False,
                     prio=[])
        if r.returncode != 0:
            raise Fail("the home link carries nothing: " + r.stdout[-300:])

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
        rate = CAP_BYTES_PER_S if link.capped else FAST_BYTES_PER_S
        # The wire's buffer holds the packets in flight too: the bandwidth-delay product plus the
        # queue.
        self.wire(f"delay {one_way}", f"loss {link.loss_pct:g}", f"bandwidth {rate}",
                  f"chanbufsize {rate * one_way // 1000 + QUEUE_BYTES}")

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
        for k, (name, typ, port) in enumerate((("bulk", "tcp", IPERF_PORT), ("echo", "tcp", ECHO_PORT),
                                               ("game", "udp", GAME_PORT))):
            toml += f"""
[[proxies]]
name = "{name}"
type = "{typ}"
localIP = "127.0.0.1"
localPort = {port}
remotePort = {6000 + 10 * i + k}
"""
        path = f"{self.dir}/client-{t}.toml"
        with open(path, "w") as f:
            f.write(toml)
        self.clients[t] = self.start("home", [self.bin("tools/clientrun/cmd/qevc-run"), path],
                                     out=f"{self.dir}/client-{t}.log", prio=[])

    def probe(self, t, within):
        """(tcp_ok, udp_ok) monotonic seconds of the first working public TCP connection and
        datagram of `t`, or None."""
        r = self.run("player", [self.bin("bench/wan_traffic"), "probe", "--tcp", self.public(t, 1),
                                "--udp", self.public(t, 2), "--within", str(within)],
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

    def game(self, t, seconds):
        r = self.run("player", [self.bin("bench/wan_traffic"), "game", "--to", self.public(t, 2),
                                "--seconds", str(seconds)], timeout=seconds + 20, check=False)
        m = dict(re.findall(r"(\w+)=([-\d.]+)", r.stdout))
        if "p99_ms" not in m or float(m["received"]) == 0:
            return None
        return {"median": float(m["median_ms"]), "p99": float(m["p99_ms"]),
                "lost": float(m["lost_pct"])}

    def bulk_start(self, t, down, seconds):
        """Starts one iperf3 transfer (home to player when `down`); bulk_end gives its Mbit/s."""
        server = self.start("home", ["iperf3", "-s", "-1", "--forceflush", "-p", str(IPERF_PORT)],
                            out=f"{self.dir}/iperf-server.log")
        end = time.monotonic() + 5
        while "Server listening" not in open(f"{self.dir}/iperf-server.log").read():
            if server.poll() is not None or time.monotonic() > end:
                raise Fail("iperf3 server did not start")
            time.sleep(0.02)
        host, port = self.public(t, 0).split(":")
        cmd = ["iperf3", "-c", host, "-p", port, "-t", str(seconds), "-O", "1", "-J",
               "--connect-timeout", "5000"] + (["-R"] if down else [])
        client = subprocess.Popen(["ip", "netns", "exec", self.ns["player"], *self.RT, *cmd],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                  start_new_session=True)
        with self.lock:
            self.procs.append(client)
        meters = [p for p in (self.clients.get(t), self.relays.get(t)) if p]
        return (server, client, seconds, [(p, self.cpu_seconds(p)) for p in meters], time.monotonic())

    def bulk_end(self, started):
        server, client, seconds, meters, t0 = started
        try:
            out, _ = client.communicate(timeout=seconds + 25)
        except subprocess.TimeoutExpired:
            client.kill()
            out, _ = client.communicate()
        self.stop(client)
        self.stop(server, wait=2)
        elapsed = time.monotonic() - t0
        cpu = []
        for p, before in meters:
            after = self.cpu_seconds(p)
            cpu.append(None if before is None or after is None else 100 * (after - before) / elapsed)
        try:
            mbit = json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6
        except (ValueError, KeyError, TypeError):
            return None
        return {"mbit": mbit, "client_cpu": cpu[0] if cpu else None,
                "relay_cpu": cpu[1] if len(cpu) > 1 else None}

    def measure(self, fig, kind, t, round_no):
        if not self.ready(t):
            return None
        recorders = self.perf_start(f"{fig}-{t}-r{round_no + 1}", t)
        try:
            return self.measure_ready(kind, t)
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

    def measure_ready(self, kind, t):
        a = self.args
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


def game_targets(rep, fig, cells, bulk_ref):
    """The targets of game traffic during a home-to-player transfer."""
    d = cells.get("direct")
    if fig not in ("game-bulk-down", "cap-game-down"):
        if fig == "game-loss":
            q, m = cells.get("quic"), cells.get("mux-tls")
            rep.verdict("quic p99 at most tcp + mux + TLS's",
                        None if not (q and m) else q["p99"] <= m["p99"])
        else:
            log("  target: none (compare with direct)")
        return
    for t, med_add, p99_add in (("mux-tls", 5, 15), ("quic", None, 30), ("kcp", None, 30)):
        c = cells.get(t)
        if t not in rep.transports:
            continue
        if not (c and d):
            rep.verdict(f"{t}: p99 at most {p99_add} ms above direct's", None)
            continue
        ok = c["p99"] <= d["p99"] + p99_add
        text = f"{t}: p99 at most {p99_add} ms above direct's ({c['p99'] - d['p99']:+.0f})"
        if med_add is not None:
            ok = ok and c["median"] <= d["median"] + med_add
            text += f", median at most {med_add} ms above ({c['median'] - d['median']:+.0f})"
        rep.verdict(text, ok)
        if fig == "cap-game-down" and t == "mux-tls":
            rep.verdict(f"{t}: no more game datagrams lost than direct ({c['lost']:.2f} % / "
                        f"{d['lost']:.2f} %)", c["lost"] <= d["lost"])
        ref = bulk_ref.get(t)
        if t == "mux-tls":
            if ref and c.get("bulk"):
                rep.verdict(f"{t}: bulk at least 0.9 of its rate without game traffic "
                            f"({c['bulk']:.0f} / {ref:.0f} Mbit/s = {c['bulk'] / ref:.2f})",
                            c["bulk"] >= 0.9 * ref)
            else:
                rep.verdict(f"{t}: bulk at least 0.9 of its rate without game traffic (needs "
                            f"{'bulk-down' if fig == 'game-bulk-down' else 'cap-bulk'} in the run)",
                            None)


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
    ap.add_argument("--prefix", default=os.environ.get("QEV_WAN_PREFIX", "qwan"))
    ap.add_argument("--build", default=os.environ.get("QEV_WAN_BUILD", "build/release"))
    ap.add_argument("--perf", help="a folder for CPU profiles of each tunnel's client and relay")
    ap.add_argument("--list", action="store_true")
    a = ap.parse_args()
    if a.list:
        for k, (title, _, links) in FIGURES.items():
            log(f"{k:20} {title} ({' / '.join(l.text() for l in links)})")
        log("transports: " + ", ".join(TRANSPORTS))
        return 0
    a.rounds = a.rounds or (1 if a.quick else 3)
    a.seconds = a.seconds or (4 if a.quick else 6)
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

    def on_signal(sig, _):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    status = 0
    b.dir = tempfile.mkdtemp(prefix=f"{a.prefix}-wan-")
    try:
        log(f"WAN benchmark: {', '.join(transports)}; {a.rounds} round(s), {a.seconds} s runs; "
            f"game figures are round trips; namespaces {a.prefix}-home/-relay/-player; "
            f"{load_text()}")
        b.make_network()
        log(f"TCP congestion control {b.congestion}; the relay host's unsent queue per socket at "
            f"most {RELAY_NOTSENT_LOWAT // 1024} KiB")
        b.make_pki()
        b.start("home", [b.bin("bench/wan_traffic"), "serve", "--udp", str(GAME_PORT), "--tcp",
                         str(ECHO_PORT)], out=f"{b.dir}/services.log")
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
    bulk_ref = {}  # figure -> transport -> Mbit/s, for the game-bulk targets
    # Bulk alone first: the targets of game traffic during a transfer compare with it.
    for fig in sorted(figures, key=lambda f: not FIGURES[f][1].startswith("bulk")):
        title, kind, links = FIGURES[fig]
        rep.figure = fig
        if kind in ("blackout", "restart"):
            continue
        for li, link in enumerate(links):
            b.set_link(link)
            log(f"\n== {fig}: {title} ({link.text()}); {load_text()}")
            per = {t: [] for t in transports}
            for r in range(a.rounds):
                order = transports if r % 2 == 0 else transports[::-1]
                for t in order:
                    per[t].append(b.measure(fig, kind, t, r))
            cells = {}
            for t in transports:
                vals = per[t]
                if kind.startswith("game"):
                    keys = ("median", "p99", "lost", "bulk")
                else:
                    keys = ("mbit", "client_cpu", "relay_cpu")
                cells[t] = None if all(v is None for v in vals) else {k: median_of(vals, k) for k in keys}
            rep.cells[(fig, li)] = cells
            d = cells.get("direct")
            if kind.startswith("game"):
                header = ["transport", "median ms", "p99 ms", "lost %", "over direct"]
                if kind != "game":
                    header.append("bulk Mbit/s")
                header.append("rounds (median/p99)")
                rows = []
                for t in transports:
                    c = cells[t]
                    rounds = " ".join(f"{v['median']:.0f}/{v['p99']:.0f}" if v else "failed"
                                      for v in per[t])
                    if not c:
                        rows.append([t, "failed", "", "", ""] + ([""] if kind != "game" else [])
                                    + [rounds])
                        continue
                    over = (f"{c['median'] - d['median']:+.0f} / {c['p99'] - d['p99']:+.0f}"
                            if d and t != "direct" else "")
                    row = [t, fmt(c["median"], 1), fmt(c["p99"], 1), fmt(c["lost"], 2), over]
                    if kind != "game":
                        row.append(fmt(c["bulk"]))
                    rows.append(row + [rounds])
                rep.table(header, rows)
                game_targets(rep, fig, cells, bulk_ref.get("bulk-down" if fig == "game-bulk-down"
                                                           else "cap-bulk", {}))
            else:
                header = ["transport", "Mbit/s", "of direct", "client CPU %", "relay CPU %",
                          "rounds Mbit/s"]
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
                        bound = kcp_bound_mbit(link.rtt_ms,
                                               KCP_RECEIVE_WINDOW if up else KCP_SEND_WINDOW)
                        label += f" ({'receive' if up else 'send'} window bound {bound:.1f})"
                    rows.append([label, fmt(c["mbit"]), share, fmt(c["client_cpu"]),
                                 fmt(c["relay_cpu"]) if t != "direct" else "", rounds])
                rep.table(header, rows)
                bulk_targets(rep, fig, link, cells)
                if li == 0 and fig in ("bulk-down", "cap-bulk"):
                    bulk_ref[fig] = {t: c["mbit"] for t, c in cells.items() if c}
    for fig in figures:
        title, kind, _ = FIGURES[fig]
        rep.figure = fig
        if kind == "blackout":
            b.set_link(Link())
            for secs in blackouts:
                rep.figure = f"{fig} {secs} s"
                log(f"\n== {fig}: {title} of {secs} s; {load_text()}")
                rounds = [b.blackout_round(transports, secs) for _ in range(a.rounds)]
                recovery_table(rep, fig, f"{secs} s", transports, rounds, 2)
        elif kind == "restart":
            b.set_link(Link())
            for name, sig in (("stopped", signal.SIGTERM), ("killed", signal.SIGKILL)):
                rep.figure = f"{fig} {name}"
                log(f"\n== {fig}: {title}: {name}, down {RELAY_DOWN_S:g} s; {load_text()}")
                rounds = [b.restart_round(transports, sig) for _ in range(a.rounds)]
                recovery_table(rep, fig, name, [t for t in transports if TRANSPORTS[t]], rounds, 5)


def recovery_table(rep, fig, label, transports, rounds, bound):
    rows, cells = [], {}
    for t in transports:
        vals = [r.get(t) for r in rounds]
        ok = [v for v in vals if v is not None]
        med = statistics.median(ok) if len(ok) == len(vals) else None
        cells[t] = None if med is None else {"seconds": med}
        rows.append([t, fmt(med, 2) if med is not None else "failed",
                     " ".join(fmt(v, 2) for v in vals)])
    rep.cells[(fig, label)] = cells
    rep.table(["transport", "seconds", "rounds"], rows)
    tunnels = [t for t in transports if t != "direct"]
    worst = [cells[t]["seconds"] if cells[t] else None for t in tunnels]
    rep.verdict(f"every transport within {bound} s",
                None if not tunnels else (None not in worst and max(worst) <= bound))


def print_summary(rep, figures):
    log("\n== summary (medians; game: median / p99 ms [lost %]; bulk: Mbit/s; recovery: s)")
    header = ["figure"] + rep.transports
    rows = []
    for fig in figures:
        _, kind, links = FIGURES[fig]
        keys = [k for k in rep.cells if k[0] == fig]
        for key in keys:
            cells = rep.cells[key]
            label = fig if len(keys) == 1 else f"{fig} {links[key[1]].text() if isinstance(key[1], int) else key[1]}"
            row = [label]
            for t in rep.transports:
                c = cells.get(t)
                if t not in cells:
                    row.append("-")
                elif not c:
                    row.append("failed")
                elif "p99" in c:
                    cell = f"{c['median']:.0f} / {c['p99']:.0f}"
                    if c["lost"]:
                        cell += f" [{c['lost']:.1f}]"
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
