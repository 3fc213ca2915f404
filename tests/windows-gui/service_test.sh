#!/usr/bin/env bash
# corvane-cli's Windows service under Wine, in a fresh prefix with the release zip unpacked into
# C:\Corvane: service install with a site file saved as PowerShell 5.1 does (UTF-16 LE with a byte
# order mark, CRLF), the service's registration (its virtual account, privileges, SID type and
# recovery actions, as far as Wine keeps them; its Event Log source), its folder
# %ProgramData%\Corvane\SITE (Wine keeps no access list of a folder: that part is not seen),
# sc query (STOPPED, then RUNNING after service start), the CSV log there receiving alert rows, start and stop finding the service already so (exit 0), the Event Log's start, alert and
# stop events (from Wine's trace of ReportEventW, the only record Wine keeps), monitor.log rotated
# at CORVANE_SERVICE_LOG_BYTES, service stop ending the monitor cleanly (its closing hop table in
# monitor.log, the process gone), service uninstall removing the service and its source; and the
# refusals (a site file without CORVANE_ARGS, one in Latin-1, a folder that exists with a wider
# access list, a run not started by the Service Control Manager, start of no such service), and
# --firewall-port (netsh's arguments, from a stand-in); the reflector's service, corvane-reflector,
# from install-reflector to uninstall-reflector, answering a sender on loopback.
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
# Wine's own netsh has no advfirewall: the stand-in takes its place (native, not Wine's builtin).
cp "$helpers/netsh.exe" "$WINEPREFIX/drive_c/windows/system32/netsh.exe"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netsh.exe=n"
netsh_calls() { tr -d '\r' <"$WINEPREFIX/drive_c/windows/system32/netsh-calls.txt" 2>/dev/null; }
# Wine keeps no Event Log: ReportEventW only traces its texts (channel eventlog). The session
# starts again with that trace on, into a file; the Service Control Manager and the services it
# starts inherit both.
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
export WINEDEBUG=-all,trace+eventlog,warn+eventlog,err+eventlog
wine cmd /c exit 2>"$work/session.log"
events() { tr -d '\r' <"$work/session.log" | grep 'ReportEventW\|eventlog:' ; }
reg_value() {
    wine reg query "$1" /v "$2" /reg:64 2>/dev/null | tr -d '\r' |
        awk -v n="$2" '$1 == n { sub(/^[[:space:]]*[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+/, ""); print }'
}
key_exists() { wine reg query "$1" /reg:64 >/dev/null 2>&1; }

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
# As PowerShell 5.1's > writes it: UTF-16 LE with a byte order mark, CRLF; a comment with a
# letter outside ASCII. monitor.log is rotated at 1024 bytes.
printf '%s\r\n' '# Site 1: the loopback address (S\u00e9jour).' \
    'CORVANE_ARGS="127.0.0.1 --threshold 0 --hyst 1/1 --window 6 --interval 0.2 --no-live --no-history"' \
    CORVANE_RDAP_URL=http://127.0.0.1:9 'CORVANE_ASN_HTTP_URL="http://127.0.0.1:9"' CORVANE_WHOIS_HOST=127.0.0.1 \
    CORVANE_WHOIS_PORT=9 CORVANE_DNS_SERVER=127.0.0.1:9 CORVANE_SERVICE_LOG_BYTES=1024 |
    sed 's/\\u00e9/\xc3\xa9/' | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$WINEPREFIX/drive_c/sites/site1.conf"
echo 'CORVANE_RDAP_URL=http://127.0.0.1:9' >"$WINEPREFIX/drive_c/sites/bad.conf"
printf 'CORVANE_ARGS="127.0.0.1 --settings C:\\Users\\Jos\xe9\\s.json"\r\n' >"$WINEPREFIX/drive_c/sites/latin1.conf"

out=$(cli service install site2 --config 'C:\sites\bad.conf'; echo "rc=$?")
check "install refuses a site file without CORVANE_ARGS (exit 2)" \
    eval '[[ $out == *"no CORVANE_ARGS"* && $out == *"rc=2" ]]'
out=$(cli service install site2 --config 'C:\sites\latin1.conf'; echo "rc=$?")
echo "$out"
check "install refuses a Latin-1 site file in one line naming the file and the byte (exit 2)" \
    eval '[[ $out == *'"'"'latin1.conf: byte 0xE9 at offset 47 is not UTF-8'"'"'* && $out == *"rc=2" && $(wc -l <<<"$out") = 2 ]]'
out=$(cli service install site2 --config 'C:\sites\site1.conf' --firewall-port 0; echo "rc=$?")
check "install refuses --firewall-port 0 (exit 2)" eval '[[ $out == *"--firewall-port takes"* && $out == *"rc=2" ]]'
# A folder that exists before the install, made by someone else (here with the prefix's default
# access: the user's, inherited), is not taken over.
mkdir -p "$WINEPREFIX/drive_c/ProgramData/Corvane/site3"
out=$(cli service install site3 --config 'C:\sites\site1.conf'; echo "rc=$?")
echo "$out"
check "install refuses a state folder that exists with another owner or a wider access list (exit 1)" \
    eval '[[ $out == *"site3 exists and "* && $out == *"rc=1" ]] && ! key_exists "HKLM\\System\\CurrentControlSet\\Services\\corvane-monitor-site3"'
out=$(cli service start nosuch; echo "rc=$?")
check "start of a service that is not installed fails (exit 1)" eval '[[ $out == *"rc=1" ]]'
out=$(cli service run site1 --config 'C:\sites\site1.conf'; echo "rc=$?")
check "service run outside the Service Control Manager says so (exit 2)" \
    eval '[[ $out == *"started by the Service Control Manager"* && $out == *"rc=2" ]]'

out=$(cli service install site1 --config 'C:\sites\site1.conf' --firewall-port 9464)
echo "$out"
check "service install registers corvane-monitor-site1 from a UTF-16 site file, stopped" is_state STOPPED
check "... with the rule for the metrics port: netsh's arguments" eval '[ "$(netsh_calls)" = "$(printf "%s\n" \
    $'"'"'advfirewall\tfirewall\tdelete\trule\tname=Corvane metrics (site1)'"'"' \
    $'"'"'advfirewall\tfirewall\tadd\trule\tname=Corvane metrics (site1)\tdir=in\taction=allow\tprotocol=TCP\tlocalport=9464\tprogram=C:\\Corvane\\corvane-cli.exe\tprofile=any\tenable=yes'"'"')" ]' ||
    netsh_calls
service_key='HKLM\System\CurrentControlSet\Services\corvane-monitor-site1'
check "it runs as its virtual account NT SERVICE\\corvane-monitor-site1" \
    test "$(reg_value "$service_key" ObjectName)" = 'NT SERVICE\corvane-monitor-site1'
# The account's SID, which the folder's access list names: S-1-5-80 and the SHA-1 of the name in
# upper case, UTF-16 LE, in five parts (NT SERVICE\TrustedInstaller's S-1-5-80-956008885-... so).
account_sid=$(python3 -c 'import hashlib, struct; d = hashlib.sha1("CORVANE-MONITOR-SITE1".encode("utf-16-le")).digest()
print("S-1-5-80-" + "-".join(str(x) for x in struct.unpack("<5I", d)))')
check "install names the account's SID, $account_sid" eval '[[ $out == *"($account_sid)"* ]]'
# What Wine's service manager keeps of the account's limits and the recovery actions.
for value in ServiceSidType RequiredPrivileges FailureActions; do
    data=$(reg_value "$service_key" "$value")
    if [ -n "$data" ]; then
        echo "$value: $data"
        case $value in
        ServiceSidType) check "its SID type is unrestricted (1)" test "$data" = "REG_DWORD    0x1" ;;
        RequiredPrivileges) check "its only privilege is SeChangeNotifyPrivilege" eval '[[ $data == *SeChangeNotifyPrivilege* ]]' ;;
        FailureActions) check "its recovery is three restarts after 10 s (10000 ms, 0x2710)" eval '[[ ${data,,} == *10270000* ]]' ;;
        esac
    else
        echo "wine-limitation: Wine's service manager does not keep $value (set with ChangeServiceConfig2W)"
    fi
done
source_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\corvane-monitor-site1'
check "its Event Log source is registered, corvane-cli.exe its message file" \
    eval '[[ $(reg_value "$source_key" EventMessageFile) == *'"'"'C:\Corvane\corvane-cli.exe'"'"' ]]'
# Wine neither keeps nor maps the access list that CreateDirectoryW is given (the folder gets
# the default Unix mode, and reading its security gives the prefix user's): the folder's own
# list is not visible here, only the refusal of one that others may reach (above).
echo "wine-limitation: the state folder's access list is not kept by Wine (Unix mode $(stat -c %a "$site"))"
check "install made the state folder %ProgramData%\\Corvane\\site1" test -d "$site"

out=$(cli service start site1)
echo "$out"
check "service start: sc query says RUNNING" is_state RUNNING
out=$(cli service start site1; echo "rc=$?")
check "start again: \"already running\", exit 0" eval '[[ $out == *"corvane-monitor-site1 is already running"* && $out == *"rc=0" ]]'
alert_rows() { grep -q 'ALERT' "$site/corvane_log.csv" 2>/dev/null; }
check "the CSV log in %ProgramData%\\Corvane\\site1 receives alert rows" wait_for 60 alert_rows
rows_before_stop=$(wc -l <"$site/corvane_log.csv" 2>/dev/null)
check "the Event Log received the start event" \
    wait_for 30 eval 'events | grep -q "corvane-monitor-site1 started: corvane-cli monitor 127.0.0.1"'
check "... and an alert event (a warning, the monitor's alert line)" \
    wait_for 30 eval 'events | grep -q "warn:eventlog.*ALERT\]* 127.0.0.1"'

out=$(cli service stop site1)
echo "$out"
check "service stop: sc query says STOPPED" is_state STOPPED
out=$(cli service stop site1; echo "rc=$?")
check "stop again: \"not running\", exit 0" eval '[[ $out == *"corvane-monitor-site1 is not running"* && $out == *"rc=0" ]]'
check "the Event Log received the stop event" eval 'events | grep -q "corvane-monitor-site1 stopped"'
exit_code=$(timeout 60 wine sc query corvane-monitor-site1 2>/dev/null | tr -d '\r' | awk '$1 == "SERVICE_EXIT_CODE" { print $3 }')
check "the monitor's run ended with status 0 (SERVICE_EXIT_CODE $exit_code)" test "$exit_code" = 0
check "the monitor ended cleanly: its closing hop table is in monitor.log" \
    grep -qx '127\.0\.0\.1 \[1\]' <(cat "$site/monitor.log.1" "$site/monitor.log" 2>/dev/null | tr -d '\r')
gone() { ! pgrep -f 'service run site1' >/dev/null; }
check "the service's process has ended" wait_for 30 gone
rows_after_stop=$(wc -l <"$site/corvane_log.csv" 2>/dev/null)
check "the CSV log keeps its rows ($rows_after_stop lines, $rows_before_stop before the stop)" \
    test "${rows_after_stop:-0}" -ge "${rows_before_stop:-1}" -a "${rows_after_stop:-0}" -ge 2

# A second run after the first one's output: monitor.log goes past 1024 bytes and is rotated.
cli service start site1 >/dev/null
check "a second start runs again" is_state RUNNING
sleep 3
cli service stop site1 >/dev/null
size_of() { stat -c %s "$1" 2>/dev/null || echo missing; }
check "monitor.log is rotated at 1024 bytes: monitor.log.1 beside it, neither larger ($(size_of "$site/monitor.log.1"), $(size_of "$site/monitor.log"))" \
    eval '[ -f "$site/monitor.log.1" ] && [ $(size_of "$site/monitor.log.1") -le 1024 ] && [ $(size_of "$site/monitor.log") -le 1024 ]'

out=$(cli service uninstall site1)
echo "$out"
check "service uninstall removes it (sc query finds no such service)" \
    eval '! timeout 60 wine sc query corvane-monitor-site1 >/dev/null 2>&1'
check "... its Event Log source" eval '! key_exists "$source_key"'
check "... and its firewall rule: netsh's arguments" \
    test "$(netsh_calls | tail -n 1)" = $'advfirewall\tfirewall\tdelete\trule\tname=Corvane metrics (site1)'

# The reflector's service: corvane-reflector running `corvane-cli reflect` in authenticated mode
# on a loopback port, with a key file whose path has a blank; a sender on loopback gets answers.
mkdir -p "$WINEPREFIX/drive_c/sites/stamp keys"
echo 00112233445566778899aabbccddeeff >"$WINEPREFIX/drive_c/sites/stamp keys/k.hex"
out=$(cli service install-reflector --key-file 'C:\sites\no such.hex'; echo "rc=$?")
check "install-reflector refuses a key file that is not there (exit 2)" \
    eval '[[ $out == *"no such file"* && $out == *"rc=2" ]] && ! key_exists "HKLM\\System\\CurrentControlSet\\Services\\corvane-reflector"'
out=$(cli service install-reflector --listen 127.0.0.1:8620 --key-file 'C:\sites\stamp keys\k.hex')
echo "$out"
refl_key='HKLM\System\CurrentControlSet\Services\corvane-reflector'
refl_state() { timeout 60 wine sc query corvane-reflector 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'; }
check "install-reflector registers corvane-reflector, stopped" test "$(refl_state)" = STOPPED
check "... as its virtual account NT SERVICE\\corvane-reflector" \
    test "$(reg_value "$refl_key" ObjectName)" = 'NT SERVICE\corvane-reflector'
check "... started as service run-reflector with the options, the key file by its quoted path" \
    test "$(reg_value "$refl_key" ImagePath)" = '"C:\Corvane\corvane-cli.exe" service run-reflector --listen 127.0.0.1:8620 --key-file "C:\sites\stamp keys\k.hex"'
check "... its Event Log source registered" \
    key_exists 'HKLM\System\CurrentControlSet\Services\EventLog\Application\corvane-reflector'
reflector=$WINEPREFIX/drive_c/ProgramData/Corvane/corvane-reflector
check "... and its folder %ProgramData%\\Corvane\\corvane-reflector" test -d "$reflector"
cli service start-reflector
check "start-reflector: sc query says RUNNING" test "$(refl_state)" = RUNNING
listening() { grep -q 'reflecting on 127.0.0.1:8620' "$reflector/reflector.log" 2>/dev/null; }
check "reflector.log says where it listens" wait_for 30 listening
out=$(cli stream 127.0.0.1:8620 --seconds 2 --key-file 'C:\sites\stamp keys\k.hex')
echo "$out"
answered=$(sed -n 's/.*, answered \([0-9]*\).*/\1/p' <<<"$out" | head -n 1)
check "a sender on loopback gets answers from the service (answered ${answered:-none})" \
    test "${answered:-0}" -ge 50
check "reflector.log has the sender's session line" grep -q 'new session from 127.0.0.1' "$reflector/reflector.log"
check "the Event Log received the reflector's start event" \
    eval 'events | grep -q "corvane-reflector started: corvane-cli reflect --listen 127.0.0.1:8620"'
cli service stop-reflector
check "stop-reflector: sc query says STOPPED" test "$(refl_state)" = STOPPED
check "the reflector ended cleanly: its closing count is in reflector.log" \
    grep -q '^reflected [0-9]* of [0-9]* packets' "$reflector/reflector.log"
cli service uninstall-reflector
check "uninstall-reflector removes it" eval '! timeout 60 wine sc query corvane-reflector >/dev/null 2>&1'

if [ $failed -gt 0 ]; then
    echo "--- monitor.log"
    tail -n 30 "$site/monitor.log" 2>/dev/null
    echo "--- reflector.log"
    tail -n 30 "$reflector/reflector.log" 2>/dev/null
fi
echo "service test: $passed passed, $failed failed"
[ $failed -eq 0 ]
