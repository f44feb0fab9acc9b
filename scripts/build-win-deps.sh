#!/usr/bin/env bash
# build-win-deps.sh [--print-prefix]: builds the libraries of the Windows program (static, for
# x86_64-w64-mingw32) from Debian's own source packages of the versions the Linux build uses, into
# a prefix under ~/.cache named by those versions, and prints the prefix on its last line.
# A complete prefix (its stamp file) is reused at once; a partial one resumes at the first
# library not yet built. Sources come through a private apt configuration (its own deb-src list,
# state and cache folders), so the machine's lists are never touched.
# zlib comes from Debian's mingw package; header-only libraries (Boost, toml++, nlohmann-json) are
# linked in from the host's packages; GoogleTest is built from the host's source package.
# JOBS sets the compile jobs (default 3); independent libraries build side by side only while the
# machine's load leaves room for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=x86_64-w64-mingw32
jobs=${JOBS:-3}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/qevc-win

# Source package and the host package whose version it must match; "name:source:host-package".
libs=(
  gmp:gmp:libgmp-dev
  nettle:nettle:nettle-dev
  tasn1:libtasn1-6:libtasn1-6-dev
  gnutls:gnutls28:libgnutls28-dev
  sodium:libsodium:libsodium-dev
  ngtcp2:ngtcp2:libngtcp2-dev
  cares:c-ares:libc-ares-dev
  curl:curl:libcurl4-gnutls-dev
  yaml:yaml-cpp:libyaml-cpp-dev
  snappy:snappy:libsnappy-dev
  isal:libisal:libisal-dev
  nghttp2:nghttp2:libnghttp2-dev
)
# What each library needs built first.
declare -A needs=(
  [nettle]="gmp" [gnutls]="nettle tasn1" [ngtcp2]="gnutls" [curl]="gnutls cares"
)

die() { echo "build-win-deps: $*" >&2; exit 1; }

declare -A source_of version_of srcver_of
manifest=""
for entry in "${libs[@]}"; do
  IFS=: read -r name src pkg <<<"$entry"
  ver=$(dpkg-query -W -f='${source:Version}' "$pkg" 2>/dev/null) || die "$pkg is not installed"
  [[ -n "$ver" ]] || die "no version for $pkg"
  source_of[$name]=$src
  version_of[$name]=$ver
  manifest+="$src=$ver"$'\n'
done
gtest_ver=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || dpkg-query -W -f='${Version}' libgtest-dev)
manifest+="googletest=$gtest_ver"$'\n'
# The recipe's revision is part of the key: bump it when a flag or a library changes.
recipe=1
key=$(printf 'recipe %s\n%s' "$recipe" "$manifest" | sha256sum | cut -c1-16)
prefix=$cache/deps-$key
if [[ "${1:-}" == "--print-prefix" ]]; then
  echo "$prefix"
  exit 0
fi
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$prefix/.stamps" "$prefix/include" "$prefix/lib/pkgconfig" "$cache/src" "$cache/build"
printf '%s' "$manifest" >"$prefix/versions.txt"
logs=$cache/build/logs-$key
mkdir -p "$logs"

# Private apt configuration: deb-src entries made from the machine's Debian entries.
fetch_sources() {
  local apt=$cache/apt
  mkdir -p "$apt/sources.list.d" "$apt/state/lists/partial" "$apt/cache/archives/partial" \
    "$apt/preferences.d"
  python3 - "$apt/sources.list.d/debian-src.sources" <<'PY'
import glob, re, sys
out = []
for path in sorted(glob.glob('/etc/apt/sources.list.d/*.sources')):
    for stanza in re.split(r'\n\s*\n', open(path).read()):
        fields = dict(re.findall(r'^([A-Za-z-]+):\s*(.*)$', stanza, re.M))
        if 'debian-archive-keyring' not in fields.get('Signed-By', ''):
            continue
        fields['Types'] = 'deb-src'
        out.append('\n'.join(f'{k}: {v}' for k, v in fields.items()))
for path in ['/etc/apt/sources.list'] + sorted(glob.glob('/etc/apt/sources.list.d/*.list')):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r'^deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$', line.strip())
        if m and 'debian' in m.group(2):
            out.append(f'Types: deb-src\nURIs: {m.group(2)}\nSuites: {m.group(3)}\n'
                       f'Components: {m.group(4)}\n'
                       'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg')
if not out:
    sys.exit('no Debian entry in the machine\'s apt lists')
open(sys.argv[1], 'w').write('\n\n'.join(out) + '\n')
PY
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::Etc::PreferencesParts=$apt/preferences.d" -o "Dir::State=$apt/state"
    -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root" -qq)
  apt-get "${opts[@]}" update
  # The archive keeps only its newest revisions: where the host's exact one is gone, take the
  # newest Debian revision of the same upstream version (the same code, later patches).
  local want=() name src ver upstream
  for name in "${!source_of[@]}"; do
    src=${source_of[$name]} ver=${version_of[$name]} upstream=${version_of[$name]%-*}
    if ! apt-cache "${opts[@]}" showsrc "$src" | grep -Fx "Version: $ver" >/dev/null; then
      ver=$(apt-cache "${opts[@]}" showsrc "$src" | sed -n 's/^Version: //p' |
        while read -r v; do [[ ${v%-*} == "$upstream" ]] && echo "$v"; done |
        sort -uV | tail -n 1)
      [[ -n "$ver" ]] || die "no source of $src $upstream in the archive"
      echo "build-win-deps: $src ${version_of[$name]} is gone from the archive; using $ver" >&2
    fi
    srcver_of[$name]=$ver
    echo "$src=$ver" >>"$prefix/sources.txt"
    ls "$cache/src/${src}_${ver#*:}.dsc" >/dev/null 2>&1 || want+=("$src=$ver")
  done
  if [[ ${#want[@]} -gt 0 ]]; then
    (cd "$cache/src" && apt-get "${opts[@]}" source --download-only "${want[@]}")
  fi
}

# Unpacks a source package, Debian's patches applied, into a fresh build folder; prints it.
unpack() {
  local name=$1 src=${source_of[$1]} ver=${srcver_of[$1]}
  local dir=$cache/build/$name-$key
  rm -rf "$dir"
  dpkg-source --no-check -x "$cache/src/${src}_${ver#*:}.dsc" "$dir" >/dev/null
  echo "$dir"
}

export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:/usr/$host/lib/pkgconfig"
export PKG_CONFIG_PATH=""
export CPPFLAGS="-I$prefix/include"
export LDFLAGS="-L$prefix/lib"
export CFLAGS="-O2"
export CXXFLAGS="-O2"
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-gcc-ar-posix RANLIB=$host-gcc-ranlib-posix
autoconf_static=(--host="$host" --prefix="$prefix" --disable-shared --enable-static)
cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/toolchain-mingw64.cmake"
  -DQEV_WIN_DEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_LIBDIR=lib)

# Adds -D<macro> to the Cflags of the named pkg-config files where it is missing: the libraries'
# headers declare their functions dllimport on Windows unless told they are linked statically.
static_cflags() {
  local macro=$1 pc
  shift
  for pc in "$@"; do
    grep -q -- "-D$macro" "$prefix/lib/pkgconfig/$pc.pc" ||
      sed -i "s/^Cflags:.*/& -D$macro/" "$prefix/lib/pkgconfig/$pc.pc"
  done
}

build_gmp() {
  cd "$(unpack gmp)"
  # Debian's patch drops the documentation from configure.ac; its build regenerates configure.
  autoreconf -fi
  # Generic x86-64 code: the same on every processor.
  ./configure "${autoconf_static[@]}"
  make -j"$1"
  make install
}
build_nettle() {
  cd "$(unpack nettle)"
  ./configure "${autoconf_static[@]}" --disable-documentation --disable-openssl
  make -j"$1"
  make install
}
build_tasn1() {
  cd "$(unpack tasn1)"
  ./configure "${autoconf_static[@]}" --disable-doc --disable-valgrind-tests
  make -j"$1" -C lib
  make -C lib install
}
build_gnutls() {
  cd "$(unpack gnutls)"
  ./configure "${autoconf_static[@]}" --without-p11-kit --without-idn --disable-tools \
    --disable-doc --disable-manpages --disable-tests --disable-cxx --disable-nls \
    --disable-guile --disable-libdane --without-tpm --without-tpm2 --with-included-unistring \
    --without-zstd --without-brotli --without-zlib --disable-valgrind-tests --disable-full-test-suite
  make -j"$1"
  make install
}
build_sodium() {
  cd "$(unpack sodium)"
  # Debian's source is a snapshot of the repository: it has no configure script of its own.
  [[ -x configure ]] || autoreconf -fi
  ./configure "${autoconf_static[@]}"
  make -j"$1"
  make install
}
build_ngtcp2() {
  local dir
  dir=$(unpack ngtcp2)
  cmake -S "$dir" -B "$dir/out" "${cmake_cross[@]}" -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF \
    -DENABLE_SHARED_LIB=OFF -DENABLE_STATIC_LIB=ON -DENABLE_LIB_ONLY=ON
  cmake --build "$dir/out" -j"$1"
  cmake --install "$dir/out"
  # Its static libraries are named *_static.a on Windows; the pkg-config files name them plain.
  local lib
  for lib in ngtcp2 ngtcp2_crypto_gnutls; do
    mv "$prefix/lib/lib${lib}_static.a" "$prefix/lib/lib$lib.a"
  done
  static_cflags NGTCP2_STATICLIB libngtcp2 libngtcp2_crypto_gnutls
}
build_cares() {
  local dir
  dir=$(unpack cares)
  # Its IPv6 parser names INADDRSZ, which only the system's arpa/nameser.h defines, and Windows
  # has none.
  cmake -S "$dir" -B "$dir/out" "${cmake_cross[@]}" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF -DCMAKE_C_FLAGS="$CFLAGS -DINADDRSZ=4"
  cmake --build "$dir/out" -j"$1"
  cmake --install "$dir/out"
  static_cflags CARES_STATICLIB libcares
}
build_curl() {
  cd "$(unpack curl)"
  # No bundle file: without -tls-ca, GnuTLS's system trust (the Windows certificate store) is the
  # fallback. nghttp2 is built as a library of its own (platform/http links it).
  # Its link tests take -lgnutls alone: a static GnuTLS needs what it links in turn.
  LIBS="$(pkg-config --static --libs gnutls libcares)" CPPFLAGS="$CPPFLAGS -DCARES_STATICLIB" \
    ./configure "${autoconf_static[@]}" --with-gnutls="$prefix" --with-zlib=/usr/$host \
    --enable-ares="$prefix" --without-nghttp2 --without-libpsl --without-brotli --without-zstd \
    --without-libidn2 --without-librtmp --without-libssh2 --disable-ldap --disable-ldaps \
    --disable-manual --disable-docs --without-ca-bundle --without-ca-path --with-ca-fallback
  make -j"$1" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}
build_nghttp2() {
  local dir
  dir=$(unpack nghttp2)
  # With both clock_gettime (winpthreads has it) and GetTickCount64 found, its time source
  # names a fallback that it does not define: Windows' own clock is the one to use.
  cmake -S "$dir" -B "$dir/out" "${cmake_cross[@]}" -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON \
    -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF -DHAVE_CLOCK_GETTIME=0
  cmake --build "$dir/out" -j"$1"
  cmake --install "$dir/out"
  static_cflags NGHTTP2_STATICLIB libnghttp2
}
build_yaml() {
  local dir
  dir=$(unpack yaml)
  cmake -S "$dir" -B "$dir/out" "${cmake_cross[@]}" -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  cmake --build "$dir/out" -j"$1"
  cmake --install "$dir/out"
}
build_snappy() {
  local dir
  dir=$(unpack snappy)
  # Debian's patch adds a second static library of the same file name for its shared build;
  # in a static build the two collide, so that one keeps its own name.
  sed -i '/snappy-static PROPERTIES OUTPUT_NAME snappy/d' "$dir/CMakeLists.txt"
  cmake -S "$dir" -B "$dir/out" "${cmake_cross[@]}" -DSNAPPY_BUILD_TESTS=OFF \
    -DSNAPPY_BUILD_BENCHMARKS=OFF
  cmake --build "$dir/out" -j"$1"
  cmake --install "$dir/out"
  # Upstream ships no pkg-config file; Debian's packaging adds one, so does this.
  cat >"$prefix/lib/pkgconfig/snappy.pc" <<PC
prefix=$prefix
Name: snappy
Description: fast compression library
Version: ${version_of[snappy]%%-*}
Libs: -L\${prefix}/lib -lsnappy -lstdc++
Cflags: -I\${prefix}/include
PC
}
build_isal() {
  cd "$(unpack isal)"
  [[ -x configure ]] || ./autogen.sh
  ./configure "${autoconf_static[@]}"
  make -j"$1"
  make install
}
build_gtest() {
  local dir=$cache/build/googletest-$key
  rm -rf "$dir"
  cmake -S /usr/src/googletest -B "$dir" "${cmake_cross[@]}" -Dgtest_disable_pthreads=OFF
  cmake --build "$dir" -j"$1"
  cmake --install "$dir"
}
link_headers() {
  local h
  for h in boost toml++ nlohmann; do
    [[ -e /usr/include/$h ]] || die "/usr/include/$h is missing (its -dev package)"
    ln -sfn "/usr/include/$h" "$prefix/include/$h"
  done
}

# Runs build_<name> with its log in $logs and a stamp on success.
build_one() {
  local name=$1 j=$2
  # The build runs under set -e of its own: a test of its status would switch that off.
  set +e
  (
    set -e
    "build_$name" "$j"
  ) >"$logs/$name.log" 2>&1
  local rc=$?
  set -e
  if [[ $rc -eq 0 ]]; then
    touch "$prefix/.stamps/$name"
    echo "build-win-deps: $name done" >&2
  else
    echo "build-win-deps: $name failed; its log: $logs/$name.log" >&2
    tail -n 30 "$logs/$name.log" >&2
    return 1
  fi
}

# Room for another build at once: at most three, the last one started a while ago (the load
# average lags), and the load below half the cores.
last_start=0
room_for_more() {
  [[ ${#running[@]} -lt 3 ]] || return 1
  (($(date +%s) - last_start >= 30)) || return 1
  local load cores
  load=$(cut -d' ' -f1 /proc/loadavg)
  cores=$(nproc)
  awk -v l="$load" -v c="$cores" 'BEGIN { exit !(l < c / 2) }'
}

: >"$prefix/sources.txt"
fetch_sources
link_headers
# The longest chain first (GMP, Nettle, GnuTLS), the others while it builds or after it.
pending=(gmp nettle tasn1 gnutls sodium cares snappy yaml isal nghttp2 ngtcp2 curl gtest)
declare -A running=()
failed=0
while :; do
  for name in "${!running[@]}"; do
    if ! kill -0 "${running[$name]}" 2>/dev/null; then
      wait "${running[$name]}" || failed=1
      unset "running[$name]"
    fi
  done
  [[ $failed -eq 0 ]] || break
  next=()
  for name in "${pending[@]}"; do
    [[ -f $prefix/.stamps/$name ]] && continue
    [[ -v running[$name] ]] && continue
    ready=1
    for dep in ${needs[$name]:-}; do
      [[ -f $prefix/.stamps/$dep ]] || ready=0
    done
    [[ $ready -eq 1 ]] && next+=("$name")
  done
  left=0
  for name in "${pending[@]}"; do
    [[ -f $prefix/.stamps/$name ]] || left=1
  done
  [[ $left -eq 1 ]] || break
  if [[ ${#next[@]} -gt 0 ]] && { [[ ${#running[@]} -eq 0 ]] || room_for_more; }; then
    name=${next[0]}
    build_one "$name" "$jobs" &
    running[$name]=$!
    last_start=$(date +%s)
    sleep 1
    continue
  fi
  if [[ ${#running[@]} -eq 0 ]]; then
    die "nothing can be built: a dependency is missing"
  fi
  sleep 2
done
for pid in "${running[@]}"; do wait "$pid" || failed=1; done
[[ $failed -eq 0 ]] || die "a library failed"
touch "$prefix/.complete"
echo "$prefix"
