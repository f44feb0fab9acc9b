#!/usr/bin/env bash
# The program's main job on this machine: a relay test peer with a throwaway test CA, the
# stand-in hosted service, a sample local TCP and UDP service, all on loopback, and the launcher
# in this terminal. The launcher generates a KEY on its first run, takes the tunnel that the
# stand-in service gives every new KEY, and shows its dashboard; press Q to quit. Everything
# this script started ends with it.
#
#   scripts/demo.sh            (make demo)
#
# DEMO_PRESET (demo, release or dev; default demo, the release build without tests, which needs
# only the packages of scripts/packages.txt) and DEMO_BUILD (default build/<preset>) choose the
# build; JOBS the build's parallelism.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
preset=${DEMO_PRESET:-demo}
build=${DEMO_BUILD:-build/$preset}
jobs=${JOBS:-$(nproc)}

if [[ $preset == demo ]]; then scripts/setup.sh run; else scripts/setup.sh test; fi
if [[ ! -f "$build/build.ninja" ]]; then
  cmake --preset "$preset" -B "$build" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target qevc-launcher fakeservice qevs-relay

work=$(mktemp -d "${TMPDIR:-/tmp}/qevc-demo.XXXXXX")
pids=()
cleanup() {
  trap - EXIT INT TERM
  # Each helper leads a process group of its own (setsid): end the whole group, and kill what
  # is still there after a few seconds.
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for _ in $(seq 1 50); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 -- "-$pid" 2>/dev/null && alive=1; done
    [[ $alive -eq 0 ]] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a helper in its own session and process group, with its output in $work/<name>.log.
start() {
  local name=$1
  shift
  setsid "$@" >"$work/$name.log" 2>&1 </dev/null &
  pids+=("$!")
}

# Waits (a watchdog, not a timing) until the file exists and is not empty.
wait_file() {
  for _ in $(seq 1 200); do
    [[ -s "$1" ]] && return 0
    sleep 0.05
  done
  echo "demo: $2 did not start; its log:" >&2
  cat "$work/$2.log" >&2 || true
  exit 1
}

# Holds a loopback TCP port until the demo ends (scripts/reserve_port.py); the port is the one
# line of $work/<name>.log.
reserve_port() {
  start "$1" python3 "$root/scripts/reserve_port.py"
  wait_file "$work/$1.log" "$1"
}

# The test CA and the relay's certificate, for the name the launcher is told to expect.
server_name=relay.demo.test
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=qevc demo test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$server_name" \
  -keyout "$work/relay.key" -out "$work/relay.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' "$server_name" \
  >"$work/relay.ext"
openssl x509 -req -days 1 -in "$work/relay.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -extfile "$work/relay.ext" -out "$work/relay.pem" 2>/dev/null

relay_token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The public port is the stand-in service's choice, which the relay binds once the launcher asks
# for the tunnel: held for it until then.
reserve_port public-port
public_port=$(cat "$work/public-port.log")

# The sample local service, as a game server would be: TCP and UDP on one loopback port, which
# it takes itself and prints (when the UDP twin of a free TCP port is taken, it tries another).
# TCP greets and echoes lines; UDP echoes datagrams.
cat >"$work/service.py" <<'EOF'
import socket, socketserver, sys, threading
class TCP(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"hello from the local TCP service\n")
        for line in self.rfile:
            self.wfile.write(b"echo: " + line)
class UDP(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        sock.sendto(b"echo: " + data, self.client_address)
socketserver.ThreadingTCPServer.allow_reuse_address = True
for attempt in range(20):
    tcp = socketserver.ThreadingTCPServer(("127.0.0.1", 0), TCP)
    port = tcp.server_address[1]
    try:
        udp = socketserver.UDPServer(("127.0.0.1", port), UDP)
        break
    except OSError:
        tcp.server_close()
else:
    sys.exit("no loopback port free for both TCP and UDP")
threading.Thread(target=udp.serve_forever, daemon=True).start()
print("serving on 127.0.0.1:%d" % port, flush=True)
tcp.serve_forever()
EOF
start service python3 "$work/service.py"
wait_file "$work/service.log" service
local_port=$(sed -n 's/^serving on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.log")

start relay "$build/tools/relay/cmd/qevs-relay" --addr 127.0.0.1:0 --token "$relay_token" \
  --tls --cert "$work/relay.pem" --key "$work/relay.key"
wait_file "$work/relay.log" relay
relay_port=$(sed -n 's/^relay listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/relay.log")

cat >"$work/tunnel.json" <<EOF
{"subdomain":"game","domain":"game.demo.test","public_port":$public_port,
 "local_ip":"127.0.0.1","local_port":$local_port,"protocol":"both","bandwidthLimitMbps":100}
EOF
start service-api "$build/tools/fakeservice/fakeservice" -listen 127.0.0.1:0 \
  -address-file "$work/api.addr" -relay-addr 127.0.0.1 -relay-port "$relay_port" \
  -relay-token "$relay_token" -tunnel "@$work/tunnel.json"
wait_file "$work/api.addr" service-api

cat <<EOF
Demo on loopback: relay 127.0.0.1:$relay_port (TLS, test CA), service API http://$(cat "$work/api.addr"),
local service 127.0.0.1:$local_port (TCP and UDP), public port $public_port.
While the dashboard shows, try from another terminal:
    cat < /dev/tcp/127.0.0.1/$public_port
Press Q in the dashboard to quit.
EOF
sleep 3
# The dashboard draws from the top left corner over what the screen holds: start it on a clear one.
printf '\033[H\033[2J'

status=0
"$build/src/cmd/qevc-launcher/qevc-launcher" -api "http://$(cat "$work/api.addr")" \
  -config "$work/launcher.json" -tls-ca "$work/ca.pem" -tls-server-name "$server_name" || status=$?
echo "demo: the launcher ended with exit code $status"
exit "$status"
