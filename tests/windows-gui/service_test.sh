#!/usr/bin/env bash
# corvane-cli's Windows service under Wine, in a fresh prefix with the release zip unpacked into
# C:\Corvane: service install with a site file, sc query (STOPPED, then RUNNING after service
# start), the CSV log in %ProgramData%\Corvane\SITE receiving alert rows, service stop ending the
# monitor cleanly (its closing hop table in monitor.log, the process gone), service uninstall
# removing the service; and the refusals (a site file without CORVANE_ARGS, a run not started by
# the Service Control Manager).
# usage: service_test.sh ZIP HELPER_DIR
# Exits non-zero when a check fails; the last line counts the checks.
set -uo pipefail
zip=$1 helpers=$2

. "$(dirname "$0")/checks.sh"

[ -f "$zip" ] || { echo "no release zip at $zip (scripts/package-windows makes it)"; exit 1; }
work=$(mktemp -d /tmp/corvane-service-XXXXXX)
cleanup() {
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fresh_wine_prefix "$work/prefix" || exit 1

app=$WINEPREFIX/drive_c/Corvane
python3 -m zipfile -e "$zip" "$work/unzipped" || exit 1
mv "$work/unzipped"/corvane-*-windows-x64 "$app" || exit 1
# The monitor's path: one hop, the loopback address itself.
loopback_tracert "$helpers"

# cli ARGS...: corvane-cli's output; its exit status is the command's.
cli() {
    local rc
    timeout 120 wine 'C:\Corvane\corvane-cli.exe' "$@" >"$work/cli.out" 2>&1
    rc=$?
    tr -d '\r' <"$work/cli.out"
    return $rc
}
state() { timeout 60 wine sc query corvane-monitor-site1 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
is_state() { [ "$(state)" = "$1" ]; }
site=$WINEPREFIX/drive_c/ProgramData/Corvane/site1

mkdir -p "$WINEPREFIX/drive_c/sites"
# An alert at once (threshold 0 %), every lookup to a closed loopback port.
cat >"$WINEPREFIX/drive_c/sites/site1.conf" <<'CONF'
# Site 1: the loopback address.
CORVANE_ARGS="127.0.0.1 --threshold 0 --hyst 1/1 --window 6 --interval 0.2 --no-live --no-history"
CORVANE_RDAP_URL=http://127.0.0.1:9
CORVANE_ASN_HTTP_URL="http://127.0.0.1:9"
CORVANE_WHOIS_HOST=127.0.0.1
CORVANE_WHOIS_PORT=9
CORVANE_DNS_SERVER=127.0.0.1:9
CONF
echo 'CORVANE_RDAP_URL=http://127.0.0.1:9' >"$WINEPREFIX/drive_c/sites/bad.conf"

out=$(cli service install site2 --config 'C:\sites\bad.conf'; echo "rc=$?")
check "install refuses a site file without CORVANE_ARGS (exit 2)" \
    eval '[[ $out == *"no CORVANE_ARGS"* && $out == *"rc=2" ]]'
out=$(cli service run site1 --config 'C:\sites\site1.conf'; echo "rc=$?")
check "service run outside the Service Control Manager says so (exit 2)" \
    eval '[[ $out == *"started by the Service Control Manager"* && $out == *"rc=2" ]]'

out=$(cli service install site1 --config 'C:\sites\site1.conf')
echo "$out"
check "service install registers corvane-monitor-site1, stopped" is_state STOPPED
# Wine's sc has no qc: the service's registry key says the same.
key=$(timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Services\corvane-monitor-site1' 2>/dev/null | tr -d '\r')
check "it starts at boot (Start 2) and runs corvane-cli service run site1 with the site file" \
    eval '[[ $key == *"Start    REG_DWORD    0x2"* &&
            $key == *"ImagePath    REG_SZ    \"C:\\Corvane\\corvane-cli.exe\" service run site1 --config \"C:\\sites\\site1.conf\""* ]]'

out=$(cli service start site1)
echo "$out"
check "service start: sc query says RUNNING" is_state RUNNING
alert_rows() { grep -q 'ALERT' "$site/corvane_log.csv" 2>/dev/null; }
check "the CSV log in %ProgramData%\\Corvane\\site1 receives alert rows" wait_for 60 alert_rows
rows_before_stop=$(wc -l <"$site/corvane_log.csv" 2>/dev/null)

out=$(cli service stop site1)
echo "$out"
check "service stop: sc query says STOPPED" is_state STOPPED
exit_code=$(timeout 60 wine sc query corvane-monitor-site1 2>/dev/null | tr -d '\r' | awk '$1 == "SERVICE_EXIT_CODE" { print $3 }')
check "the monitor's run ended with status 0 (SERVICE_EXIT_CODE $exit_code)" test "$exit_code" = 0
check "the monitor ended cleanly: its closing hop table is in monitor.log" \
    grep -qx '127\.0\.0\.1 \[1\]' <(tr -d '\r' <"$site/monitor.log" 2>/dev/null)
gone() { ! pgrep -f 'service run site1' >/dev/null; }
check "the service's process has ended" wait_for 30 gone
rows_after_stop=$(wc -l <"$site/corvane_log.csv" 2>/dev/null)
check "the CSV log keeps its rows ($rows_after_stop lines, $rows_before_stop before the stop)" \
    test "${rows_after_stop:-0}" -ge "${rows_before_stop:-1}" -a "${rows_after_stop:-0}" -ge 2

out=$(cli service uninstall site1)
echo "$out"
check "service uninstall removes it (sc query finds no such service)" \
    eval '! timeout 60 wine sc query corvane-monitor-site1 >/dev/null 2>&1'

if [ $failed -gt 0 ]; then
    echo "--- monitor.log"
    tail -n 30 "$site/monitor.log" 2>/dev/null
fi
echo "service test: $passed passed, $failed failed"
[ $failed -eq 0 ]
