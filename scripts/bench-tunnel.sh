#!/usr/bin/env bash
# bench-tunnel.sh: the tunnel benchmark of the release build with its SSH column. It starts a
# throwaway sshd on a loopback port (host key, user key and configuration in a temporary folder,
# the host key pinned in a known-hosts file of its own), an `ssh -N -R` forward through it to the
# benchmark's bulk service, and then bench_tunnel_bench, which measures that forward beside the
# tunnel and the direct connection. When sshd cannot run, the SSH column is skipped with the
# reason. Everything it started ends with it.
#
#   scripts/bench-tunnel.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${BENCH_TUNNEL_BIN:-build/release/bench/bench_tunnel_bench}
[[ -x $bench ]] || { echo "bench-tunnel: $bench is not built (make bench-tunnel builds it)"; exit 1; }

work=$(mktemp -d /tmp/qev-ssh-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Holds a loopback TCP port until the script ends (scripts/reserve_port.py) and prints it: sshd,
# its forward and the benchmark's target bind beside the holder, and nothing else is handed the
# port meanwhile.
reserve_port() {
  local file
  file=$(mktemp "$work/port-XXXXXX")
  python3 scripts/reserve_port.py >"$file" &
  pids+=("$!")
  for _ in $(seq 100); do
    [[ -s $file ]] && { cat "$file"; return 0; }
    sleep 0.1
  done
  return 1
}

# Waits until 127.0.0.1:$1 accepts connections, while process $2 lives (about 10 s at most).
wait_listening() {
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || return 1
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Sets up the forward; prints nothing and returns non-zero with $skip set when it cannot.
skip=""
start_ssh() {
  local sshd user ssh_port
  sshd=$(command -v sshd || echo /usr/sbin/sshd)
  [[ -x $sshd ]] || { skip="sshd is not installed (package openssh-server)"; return 1; }
  command -v ssh >/dev/null || { skip="ssh is not installed (package openssh-client)"; return 1; }
  user=$(id -un)
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  reserve_port >"$work/ports" && reserve_port >>"$work/ports" && reserve_port >>"$work/ports" || {
    skip="no loopback port could be held"
    return 1
  }
  { read -r ssh_port; read -r fwd_port; read -r target_port; } <"$work/ports"
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1
Port $ssh_port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile $work/sshd.pid
AllowUsers $user
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding remote
GatewayPorts no
PermitTTY no
X11Forwarding no
EOF
  # As root, sshd wants its privilege-separation folder.
  [[ $(id -u) -ne 0 ]] || mkdir -p /run/sshd
  "$sshd" -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  local sshd_pid=$!
  pids+=("$sshd_pid")
  wait_listening "$ssh_port" "$sshd_pid" || {
    skip="sshd did not start: $(tail -n 3 "$work/sshd.log" | tr '\n' ' ')"
    return 1
  }
  echo "[127.0.0.1]:$ssh_port $(cut -d' ' -f1,2 "$work/host_key.pub")" >"$work/known_hosts"
  ssh -F /dev/null -N -p "$ssh_port" -i "$work/user_key" -o IdentitiesOnly=yes -o BatchMode=yes \
    -o UserKnownHostsFile="$work/known_hosts" -o StrictHostKeyChecking=yes \
    -o ExitOnForwardFailure=yes -R "127.0.0.1:$fwd_port:127.0.0.1:$target_port" \
    "$user@127.0.0.1" 2>"$work/ssh.log" &
  ssh_pid=$!
  pids+=("$ssh_pid")
  wait_listening "$fwd_port" "$ssh_pid" || {
    skip="ssh -R did not set up its forward: $(tail -n 3 "$work/ssh.log" | tr '\n' ' ')"
    return 1
  }
}

if start_ssh; then
  echo "ssh -R: $(ssh -V 2>&1), forward 127.0.0.1:$fwd_port -> 127.0.0.1:$target_port"
  QEV_BENCH_SSH_FORWARD="127.0.0.1:$fwd_port" QEV_BENCH_SSH_TARGET="127.0.0.1:$target_port" \
    QEV_BENCH_SSH_PID="$ssh_pid" "$bench" "$@"
else
  echo "ssh -R: skipped: $skip"
  QEV_BENCH_SSH_SKIP="$skip" "$bench" "$@"
fi
