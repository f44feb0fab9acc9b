#!/usr/bin/env bash
# setup.sh [run|test|bench]: installs, with apt-get, every package that is missing of
# scripts/packages.txt (run: building and running the program, the default) and, with test, of
# scripts/packages-test.txt too, or with bench, of scripts/packages-bench.txt (the WAN benchmark).
# Quick when nothing is missing: one dpkg-query and no network.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/packages.txt")
case "${1:-run}" in
  run) ;;
  test) lists+=("$here/packages-test.txt") ;;
  bench) lists+=("$here/packages-bench.txt") ;;
  *) echo "usage: setup.sh [run|test|bench]" >&2; exit 2 ;;
esac
mapfile -t wanted < <(cat "${lists[@]}" | grep -vE '^\s*(#|$)' | awk '{print $1}')
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "setup: installing ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Services that packages bring (a web server, a STUN server, a metrics server) are never started
# by the install: the tests start what they need on ports of their own and stop it.
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
  $sudo chmod +x /usr/sbin/policy-rc.d
  trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
fi
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
