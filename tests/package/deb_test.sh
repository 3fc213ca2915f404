#!/usr/bin/env bash
# The Linux package, built from this build folder with CPack: its name and files, the
# dependencies from dpkg-shlibdeps, no lintian errors, a valid desktop entry and manual pages,
# a unit that systemd-analyze accepts, and programs that run from the unpacked package.
#   deb_test.sh BUILD_DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate systemd-analyze man unshare \
    logrotate setpriv; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/lib.sh installs it)"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
declare -A deb
for name in corvane-cli corvane; do
    deb[$name]=$work/out/${name}_${version}_$(dpkg --print-architecture).deb
    [ -f "${deb[$name]}" ] || { ls "$work/out"; fail "no $(basename "${deb[$name]}")"; exit 1; }
    echo "built $(basename "${deb[$name]}")"
done

# Exactly these files in each package (directories aside): "package path" lines.
for name in corvane-cli corvane; do
    dpkg-deb -c "${deb[$name]}" | awk -v p="$name" '$1 !~ /^d/ {print p, $NF}'
done | sort >"$work/files"
if ! diff -u "$here/deb_files.txt" "$work/files"; then fail "file list"; fi

# The libraries' packages come from dpkg-shlibdeps, the tools from the fixed list. A server
# installs corvane-cli without any Qt library.
for name in corvane-cli corvane; do
    depends=$(dpkg-deb -f "${deb[$name]}" Depends)
    echo "$name Depends: $depends"
    want="libyaml-cpp0.7 libmicrohttpd12 libgnutls30 libdeflate0 libcurl4 libc6 iputils-ping traceroute iproute2"
    [ "$name" = corvane ] && want="libqt6widgets6 $want"
    for p in $want; do
        grep -q "\b$p\b" <<<"$depends" || fail "$name Depends lacks $p"
    done
done
! grep -q "libqt6" <<<"$(dpkg-deb -f "${deb[corvane-cli]}" Depends)" || fail "corvane-cli depends on Qt"

for name in corvane-cli corvane; do
    lintian --display-info --tag-display-limit 0 "${deb[$name]}" >"$work/lintian" 2>&1 || true
    grep -v '^I:' "$work/lintian" || true
    if grep -q '^E:' "$work/lintian"; then fail "lintian reports errors in $name"; fi
    # Hardened programs: bound at start, read-only relocations, fortified functions.
    if grep '^I: .*hardening-' "$work/lintian"; then fail "lintian notes missing hardening in $name"; fi
done

# Both unpacked into one tree, as a desktop with both packages has them.
for name in corvane-cli corvane; do dpkg-deb -x "${deb[$name]}" "$work/root"; done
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
            MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/corvane-monitor@site1.service" \
                "$work/root/lib/systemd/system/corvane-reflector.service"' 2>&1); then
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
# The window's --help answers without a display and opens no window.
got=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM timeout 20 "$work/root/usr/bin/corvane" --help 2>&1) ||
    fail "corvane --help failed: $got"
grep -q '^usage: corvane ' <<<"$got" || fail "corvane --help printed '$got'"

# The maintainer scripts, run as dpkg runs them, with systemd present (a private /run) and a
# systemctl that only logs: an install reloads, an upgrade also restarts the running sites, a
# removal stops them first and reloads after; an upgrade stops nothing.
export work
dpkg-deb -e "${deb[corvane-cli]}" "$work/control"
grep -qx /etc/logrotate.d/corvane "$work/control/conffiles" || fail "conffiles: $(cat "$work/control/conffiles")"
mkdir -p "$work/stub"
printf '#!/bin/sh\necho "systemctl $*" >>"$work/calls"\n' >"$work/stub/systemctl"
chmod +x "$work/stub/systemctl"
while IFS='|' read -r script args want; do
    : >"$work/calls"
    # shellcheck disable=SC2086
    if [ "$(id -u)" -eq 0 ]; then
        unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
            PATH="$work/stub:$PATH" "$work/control/$0" "$@"' "$script" $args ||
            fail "$script $args exited $?"
        got=$(paste -sd ';' "$work/calls")
        [ "$got" = "$want" ] || fail "$script $args: calls '$got', expected '$want'"
    fi
done <<'CASES'
postinst|configure|systemctl daemon-reload
postinst|configure 1.9|systemctl daemon-reload;systemctl try-restart corvane-monitor@*.service corvane-reflector.service
prerm|remove|systemctl stop corvane-monitor@*.service corvane-reflector.service
prerm|upgrade 2.1|
postrm|remove|systemctl daemon-reload
postrm|upgrade 2.1|
CASES

# The unit's command as a site's own user (an unprivileged UID with only CAP_NET_RAW), with its
# settings as systemd hands them over: "{}" when the site has no file, the file when it has one;
# a file that cannot be used stops the start with exit 2 and one line naming it.
if [ "$(id -u)" -eq 0 ]; then
    chmod 711 "$work"
    site=$work/site && mkdir -p "$site" && chown 61234:61234 "$site"
    as_site() {
        (cd "$site" && setpriv --reuid 61234 --regid 61234 --clear-groups --inh-caps +net_raw \
            --ambient-caps +net_raw env HOME="$site" XDG_CONFIG_HOME="$site" "$@")
    }
    printf '{}' >"$site/settings" && chown 61234 "$site/settings" && chmod 400 "$site/settings"
    # With --png, corvane-cli hands the run to the window package's renderer.
    as_site "$work/root/usr/bin/corvane-cli" monitor --settings "$site/settings" 127.0.0.1 --duration 3 \
        --retrace 0 --png "$site/run.png" >"$work/run.out" 2>&1 || { cat "$work/run.out"; fail "the unit's command as its user"; }
    [ "$(head -c 8 "$site/run.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] || fail "no picture from --png"
    printf '{"csv_log_path": ' >"$site/broken" && chown 61234 "$site/broken"
    for bad in broken missing; do
        rc=0
        as_site "$work/root/usr/bin/corvane-cli" monitor --settings "$site/$bad" 127.0.0.1 --duration 3 \
            >"$work/bad.out" 2>&1 || rc=$?
        [ "$rc" -eq 2 ] && [ "$(wc -l <"$work/bad.out")" -eq 1 ] && grep -qF "$site/$bad" "$work/bad.out" ||
            { cat "$work/bad.out"; fail "a $bad settings file: exit $rc"; }
    done
fi

# Without the window's package, --png is refused before the run, saying what is missing.
dpkg-deb -x "${deb[corvane-cli]}" "$work/cli-only"
rc=0
"$work/cli-only/usr/bin/corvane-cli" monitor 127.0.0.1 --duration 1 --png "$work/x.png" >"$work/png.out" 2>&1 || rc=$?
[ "$rc" -eq 2 ] && grep -q "corvane-cli-png" "$work/png.out" || { cat "$work/png.out"; fail "--png without the renderer: exit $rc"; }

# The report needs no renderer: the headless package alone records a run and writes its report,
# whose picture is inline SVG.
if [ "$(id -u)" -eq 0 ]; then
    rc=0
    env -u APPDATA HOME="$work/cli-home" XDG_CONFIG_HOME="$work/cli-home" "$work/cli-only/usr/bin/corvane-cli" \
        monitor 127.0.0.1 --duration 3 --retrace 0 --no-live >"$work/cli-run.out" 2>&1 || rc=$?
    [ "$rc" -eq 0 ] || { cat "$work/cli-run.out"; fail "monitor from the headless package: exit $rc"; }
    rc=0
    env -u APPDATA HOME="$work/cli-home" XDG_CONFIG_HOME="$work/cli-home" "$work/cli-only/usr/bin/corvane-cli" \
        report --target 127.0.0.1 -o "$work/cli-report.html" >"$work/cli-report.out" 2>&1 || rc=$?
    { [ "$rc" -eq 0 ] && grep -q '<h2>Summary</h2>' "$work/cli-report.html" &&
        grep -q '<svg class="timeline"' "$work/cli-report.html"; } ||
        { cat "$work/cli-report.out"; fail "report from the headless package: exit $rc"; }
    echo "report from the headless package alone: $(wc -c <"$work/cli-report.html") bytes"
fi

# The reflector as its unit runs it: an unprivileged UID holding only CAP_NET_BIND_SERVICE binds
# port 862 (in a network namespace of its own, whose loopback is brought up); without the
# capability it cannot, and says so.
if [ "$(id -u)" -eq 0 ]; then
    reflect_as() {
        unshare -n sh -c 'ip link set lo up && exec "$@"' sh setpriv --reuid 61235 --regid 61235 --clear-groups "$@" \
            timeout 2 "$work/root/usr/bin/corvane-cli" reflect --listen 127.0.0.1:862
    }
    out=$(reflect_as --inh-caps +net_bind_service --ambient-caps +net_bind_service 2>&1) || true
    grep -q '^reflecting on 127.0.0.1:862$' <<<"$out" || fail "reflector with CAP_NET_BIND_SERVICE: '$out'"
    out=$(reflect_as --inh-caps -all 2>&1) && fail "reflector without the capability ran: '$out'"
    grep -q '^cannot listen on 127.0.0.1:862$' <<<"$out" || fail "reflector without the capability: '$out'"
fi

# The log rotation: the shipped file is accepted, and on a copy aimed at a test folder a site's
# log is moved aside.
logrotate -d -s "$work/logrotate.state" "$work/root/etc/logrotate.d/corvane" >"$work/lr.out" 2>&1 ||
    { cat "$work/lr.out"; fail "logrotate rejects the shipped file"; }
mkdir -p "$work/lib/site1" && echo "row" >"$work/lib/site1/corvane_log.csv"
sed "s|/var/lib/corvane|$work/lib|" "$work/root/etc/logrotate.d/corvane" >"$work/lr.conf"
logrotate -f -s "$work/logrotate.state" "$work/lr.conf" >"$work/lr.out" 2>&1 || cat "$work/lr.out"
[ -f "$work/lib/site1/corvane_log.csv.1" ] && [ ! -e "$work/lib/site1/corvane_log.csv" ] ||
    { ls -la "$work/lib/site1"; fail "logrotate did not rotate a site's log"; }

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package checks passed"
