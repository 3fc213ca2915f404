#!/usr/bin/env bash
# The Linux package, built from this build folder with CPack: its name and files, the
# dependencies from dpkg-shlibdeps, no lintian errors, a valid desktop entry and manual pages,
# a unit that systemd-analyze accepts, and programs that run from the unpacked package.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate systemd-analyze man unshare; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/lib.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$work/out/corvane_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work/out"; fail "no $(basename "$deb")"; exit 1; }
echo "built $(basename "$deb")"

# Exactly these files (directories aside).
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort >"$work/files"
if ! diff -u "$here/deb_files.txt" "$work/files"; then fail "file list"; fi

# The libraries' packages come from dpkg-shlibdeps, the tools from the fixed list.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for p in libqt6widgets6 libprometheus-cpp-pull1.0 libcurl4 libc6 iputils-ping traceroute iproute2; do
    grep -q "\b$p\b" <<<"$depends" || fail "Depends lacks $p"
done

lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E:' "$work/lintian"; then fail "lintian reports errors"; fi

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/corvane.desktop" || fail "desktop entry"
for page in corvane corvane-cli; do
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$work/root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "manual page $page: $warnings"
    # The page's header names the package's version.
    header=$(gzip -dc "$work/root/usr/share/man/man1/$page.1.gz" | grep -m1 '^\.TH' || true)
    grep -qF "\"Corvane $version\"" <<<"$header" || fail "manual page $page: header '$header'"
done

# The unit as an instance of the template, with the package's programs and manual pages in
# place: a private mount namespace lays the unpacked /usr/bin over the system's.
cp "$work/root/lib/systemd/system/corvane-monitor@.service" "$work/corvane-monitor@site1.service"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: systemd-analyze verify needs root (a private mount namespace)"
else
    export work
    if ! out=$(unshare -m sh -c 'mount --make-rprivate / &&
            mount -t overlay overlay -o "lowerdir=$work/root/usr/bin:/usr/bin" /usr/bin &&
            MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/corvane-monitor@site1.service"' 2>&1); then
        echo "$out"
        fail "systemd-analyze verify"
    elif [ -n "$out" ]; then
        echo "$out"
        fail "systemd-analyze verify printed warnings"
    fi
fi

for program in corvane corvane-cli; do
    got=$("$work/root/usr/bin/$program" --version 2>&1) || fail "$program --version failed"
    [ "$got" = "$program $version" ] || fail "$program --version printed '$got'"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package checks passed"
