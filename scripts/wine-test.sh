#!/usr/bin/env bash
# wine-test.sh BUILD [JOBS]: runs every Windows test program of BUILD (the windows preset's
# folder) under wine64, then the end-to-end run of qevc-launcher.exe (the Linux dev build's
# launcher end-to-end test, told where the .exe and the clipboard reader of the Windows build
# are).
# Wine's prefix is made once, in a temporary folder, and removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
jobs=${2:-3}
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || { echo "wine-test: $wine is missing (scripts/setup.sh test installs wine64)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qevc-wine.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko install prompt: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "wine-test: making a Wine prefix"
# The server stays up between the test programs, so that each starts quickly. It is started so
# before the prefix is made: once a server runs, `wineserver -p` only fails.
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p
"$wine" wineboot --init >/dev/null 2>&1

cd "$build"
ctest --output-on-failure -j "$jobs" ${CTEST_ARGS:-}

if [[ -z "${QEV_WINE_NO_E2E:-}" ]]; then
  e2e=$root/build/dev/tests/launcher_e2e/test_tests_launcher_e2e
  [[ -x $e2e ]] || { echo "wine-test: $e2e is missing (make dev builds it)" >&2; exit 1; }
  QEVC_LAUNCHER_EXE=$build/src/cmd/qevc-launcher/qevc-launcher.exe QEV_WINE=$wine \
    QEVC_CLIPBOARD_EXE=$build/tests/launcher_e2e/e2e-clipboard.exe \
    "$e2e" --gtest_filter='WindowsLauncherE2E*' --gtest_brief=1
fi
