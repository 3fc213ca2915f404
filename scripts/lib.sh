# Shared by the scripts: package installation and the build.
# shellcheck shell=bash

CORVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CORVANE_JOBS=${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}
# ccache, when present, shares objects between checkouts side by side (paths made relative to
# their common folder; the debug info's folder is not part of the key).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$CORVANE_ROOT")}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# Debian packages for building, running and testing.
CORVANE_BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config git ccache lld
    qt6-base-dev libgl-dev
    libcurl4-openssl-dev nlohmann-json3-dev libsdl2-mixer-dev libc-ares-dev prometheus-cpp-dev
    libsqlite3-dev libssl-dev libyaml-cpp-dev libcrypt-dev libmicrohttpd-dev libgnutls28-dev libdeflate-dev zlib1g-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
)
CORVANE_RUN_PACKAGES=(iputils-ping traceroute iproute2)
# The Windows leg: mingw-w64 cross compiler (POSIX threads), Wine, and the sources it builds from.
CORVANE_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine wine64 cmake ninja-build googletest nlohmann-json3-dev)
# The Windows installers, built on Linux: NSIS (makensis) and the MSI (wixl; msiinfo of msitools
# reads its product code; msibuild of msitools adds the tables wixl does not write), osslsigncode
# to sign them, and python3-yaml to read the winget manifest in the tests.
CORVANE_WINDOWS_INSTALLER_PACKAGES=(nsis wixl msitools osslsigncode python3-yaml)
# The fuzz targets: clang with libFuzzer and the sanitizer runtimes.
CORVANE_FUZZ_PACKAGES=(clang-14 libclang-rt-14-dev)
CORVANE_TEST_PACKAGES=(
    nftables iptables sip-tester dnsmasq-base python3 python3-aiosmtpd openssl
    # TLS in front of sipp (Debian builds sipp without TLS) for the SIP over TLS tests.
    socat
    # Delay and jitter on one direction of a test link (the kernel here has no netem): vde_switch
    # and wirefilter, for the voice stream's jitter test.
    vde2
    xvfb xauth x11-utils trayer prometheus tmux
    # The report test opens the HTML file in a real browser.
    chromium
    # bench/side_by_side.sh pings the same loopback targets with fping, beside the monitor.
    fping
)
# Building and checking the Linux package (.deb).
CORVANE_PACKAGING_PACKAGES=(dpkg-dev lintian desktop-file-utils systemd logrotate)

_corvane_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    echo "${missing[@]}"
}

# Installs what is missing of the given packages (apt-get update once first).
corvane_install() {
    local missing
    missing=$(_corvane_missing "$@")
    [ -z "$missing" ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "Missing packages ($missing) and no apt-get here: install them by hand." >&2
        return 1
    fi
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null 2>&1; then
            sudo="sudo"
        else
            echo "Missing packages. Run as root: apt-get update && apt-get install -y $missing" >&2
            return 1
        fi
    fi
    echo "Installing: $missing"
    if [ -z "${CORVANE_APT_UPDATED:-}" ]; then
        $sudo apt-get update -qq || return 1
        export CORVANE_APT_UPDATED=1
    fi
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

# The options every native build of the scripts shares: ccache as the launcher (rebuilds in other
# checkouts of the same tree reuse the compiled objects) and lld as the linker (the bfd linker
# takes several times as long for the eighty-odd test programs of each build).
corvane_native_options() {
    CORVANE_NATIVE_OPTIONS=()
    command -v ccache >/dev/null 2>&1 && CORVANE_NATIVE_OPTIONS+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    command -v ld.lld >/dev/null 2>&1 && CORVANE_NATIVE_OPTIONS+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
}

# corvane_build DIR [cmake options...]: configure once, then build.
corvane_build() {
    local dir=$1
    shift
    corvane_native_options
    cmake -S "$CORVANE_ROOT" -B "$dir" -G Ninja "${CORVANE_NATIVE_OPTIONS[@]}" "$@" >/dev/null || return 1
    cmake --build "$dir" -j "$CORVANE_JOBS"
}

# The three builds the test suites run in: the main one (window, tests, benchmarks) and the core
# tests under a sanitizer ("thread" or "address;undefined").
# The test programs carry line tables only (-g1): their backtraces and sanitizer reports keep
# file:line, and full debug info made up a third of their compile time. The programs that ship
# keep the build type's.
corvane_build_main() { # corvane_build_main DIR
    corvane_build "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=ON -DCORVANE_BUILD_BENCH=ON \
        -DCORVANE_TEST_DEBUG_INFO=-g1
}
corvane_build_sanitizer() { # corvane_build_sanitizer DIR SANITIZERS
    corvane_build "$1" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCORVANE_BUILD_TESTS=ON \
        -DCORVANE_BUILD_GUI=OFF "-DCORVANE_SANITIZE=$2"
}
corvane_sanitizer_options() {
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

# corvane_windows_deps: prints the folder of the Windows dependency prefix (see
# scripts/build-windows-deps), a folder that does not exist yet when none is finished.
corvane_windows_deps() {
    # In a subshell, without pipefail: the sourced script turns it on, and its lookup pipes ls
    # (which fails when nothing matches, the usual case before the first build) into head.
    # shellcheck source=build-windows-deps
    (. "$CORVANE_ROOT/scripts/build-windows-deps" && set +o pipefail && corvane_windows_deps_dir)
}

# corvane_windows_full_build DIR TARGET...: configures the whole program for Windows against the
# dependency prefix of scripts/build-windows-deps (which must be complete) and builds the targets
# (with the test programs when CORVANE_WIN_TESTS=ON; unset keeps the folder's choice).
corvane_windows_full_build() {
    local dir=$1 deps
    shift
    deps=$(corvane_windows_deps)
    if [ ! -f "$deps/.complete" ]; then
        echo "No Windows dependency cache at $deps: run scripts/build-windows-deps first." >&2
        return 1
    fi
    local launcher=()
    command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S "$CORVANE_ROOT" -B "$dir" -G Ninja "${launcher[@]}" \
        -DCMAKE_TOOLCHAIN_FILE="$CORVANE_ROOT/cmake/mingw-w64-x86_64.cmake" \
        -DCORVANE_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release \
        -DCORVANE_BUILD_GUI=ON -DCORVANE_WITH_SDL=ON -DCORVANE_WITH_CURL=ON -DCORVANE_WITH_CARES=ON \
        -DCORVANE_BUILD_BENCH=OFF ${CORVANE_WIN_TESTS:+-DCORVANE_BUILD_TESTS=$CORVANE_WIN_TESTS} \
        >"$dir.configure.log" 2>&1 || {
        tail -n 30 "$dir.configure.log" >&2
        return 1
    }
    cmake --build "$dir" -j "$CORVANE_JOBS" --target "$@"
}
