#!/usr/bin/env bash
# The packed Windows release under Wine, as a user gets it: the zip unpacked into C:\Corvane of a
# fresh Wine prefix, nothing else on the DLL search path.
#   - corvane.exe under Xvfb: the window's exact title, the CSV log created with its header in
#     %USERPROFILE%, a screenshot (corvane-wine.png in the working folder, with ImageMagick);
#   - corvane-cli.exe settings set: the settings file's exact bytes in %APPDATA%\Corvane;
#   - corvane-cli.exe ping 127.0.0.1 through Wine's ping.exe, and through IcmpSendEcho2Ex;
#   - corvane-cli.exe trace through a stand-in tracert.exe in System32 printing a recorded run;
#   - the webhook over https to a loopback server whose certificate authority the prefix trusts
#     (and none to a server whose certificate is untrusted, which only Windows itself refuses);
#   - the history of those monitor runs read back from SQLite (history export), and their report;
#   - the metrics endpoint of corvane-cli.exe over TLS with basic authentication.
# usage: release_test.sh ZIP HELPER_DIR FIXTURES_DIR
# Exits non-zero when a check fails; the last line counts the checks.
set -uo pipefail
zip=$1 helpers=$2 fixtures=$3
here=$(cd "$(dirname "$0")" && pwd)
receiver=$here/../support/posix/http_receiver.py

. "$here/checks.sh"

[ -f "$zip" ] || { echo "no release zip at $zip (scripts/package-windows makes it)"; exit 1; }
work=$(mktemp -d /tmp/corvane-release-XXXXXX)
pids=()
cleanup() {
    wineserver -k 2>/dev/null
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Every ASN lookup goes to a closed loopback port.
export CORVANE_RDAP_URL=http://127.0.0.1:9 CORVANE_ASN_HTTP_URL=http://127.0.0.1:9
export CORVANE_WHOIS_HOST=127.0.0.1 CORVANE_WHOIS_PORT=9 CORVANE_DNS_SERVER=127.0.0.1:9

t0=$SECONDS
fresh_wine_prefix "$work/prefix" || exit 1
echo "fresh Wine prefix in $((SECONDS - t0)) s"

app=$WINEPREFIX/drive_c/Corvane
python3 -m zipfile -e "$zip" "$work/unzipped" || exit 1
mv "$work/unzipped"/corvane-*-windows-x64 "$app" || exit 1
system32=$WINEPREFIX/drive_c/windows/system32

wine_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
home_win=$(wine_env USERPROFILE)
appdata_win=$(wine_env APPDATA)
home=$(unix_path "$home_win")
appdata=$(unix_path "$appdata_win")
echo "USERPROFILE=$home_win APPDATA=$appdata_win"

# --- The programs' headers: subsystem and version resource.
subsystem() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^Subsystem[[:space:]]*//p'; }
check "corvane.exe is a GUI-subsystem program" grep -q "Windows GUI" <<<"$(subsystem "$app/corvane.exe")"
check "corvane-cli.exe is a console program" grep -q "Windows CUI" <<<"$(subsystem "$app/corvane-cli.exe")"
check "corvane.exe carries its version resource" grep -qx "Corvane network path monitor" \
    <<<"$(strings -el "$app/corvane.exe")"
# The application manifest (the resource's XML, stored as it is): asInvoker, per-monitor DPI
# awareness v2, common controls 6, Windows 10/11.
manifest_of() {
    python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); a = d.find(b"<assembly "); b = d.find(b"</assembly>", a)
sys.stdout.write(d[a:b].decode() if a >= 0 and b > a else "")' "$1"
}
has_manifest() {
    local m
    m=$(manifest_of "$1")
    grep -q 'requestedExecutionLevel level="asInvoker"' <<<"$m" && grep -q '>PerMonitorV2' <<<"$m" &&
        grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' <<<"$m" &&
        grep -q 'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' <<<"$m"
}
for exe in corvane.exe corvane-cli.exe; do
    check "$exe carries its application manifest (asInvoker, PerMonitorV2, common controls 6, Windows 10/11)" \
        has_manifest "$app/$exe"
done

# --- corvane-cli settings set: the file's exact bytes.
cli() { timeout 120 wine "$app/corvane-cli.exe" "$@"; }
cli settings set alarm_sound_path 'C:\Users\José\alarm.mp3' >"$work/set1.out" 2>&1
cli settings set webhook_url 'https://127.0.0.1:8443/hook' >"$work/set2.out" 2>&1
home_json=${home_win//\\/\\\\}
printf '%s\r\n' '{' \
    '  "alarm_sound_path": "C:\\Users\\Jos\u00e9\\alarm.mp3",' \
    "  \"csv_log_path\": \"$home_json\\\\corvane_log.csv\"," \
    '  "webhook_url": "https://127.0.0.1:8443/hook",' \
    '  "webhook_headers_json": "{\"Content-Type\":\"application/json\"}",' \
    '  "voice_local_ip": "",' '  "voice_netmask": "255.255.255.0",' '  "voice_gateway": "",' \
    '  "voice_interface": "",' '  "internet_local_ip": "",' '  "internet_netmask": "255.255.255.0",' \
    '  "internet_gateway": "",' >"$work/expected_settings.json"
printf '%s' '  "internet_interface": ""' $'\r\n}' >>"$work/expected_settings.json"
settings=$appdata/Corvane/corvane_settings.json
if cmp -s "$work/expected_settings.json" "$settings"; then
    pass "settings set writes %APPDATA%\\Corvane\\corvane_settings.json byte for byte"
else
    fail "settings set writes %APPDATA%\\Corvane\\corvane_settings.json byte for byte"
    cat "$work/set1.out" "$work/set2.out"
    diff <(cat -A "$work/expected_settings.json") <(cat -A "$settings" 2>&1)
fi

# --- corvane.exe under Xvfb.
if ! start_xvfb; then
    fail "Xvfb started"
else
    pids+=("$xvfb_pid")
    rm -f "$home/corvane_log.csv"
    # The GUI program detaches from the console; wine returns at once and the window stays.
    wine "$app/corvane.exe" >"$work/gui.out" 2>&1 &
    pids+=($!)
    t0=$SECONDS
    if wait_for 90 has_title; then
        pass "the window is titled exactly \"$CORVANE_TITLE\" ($((SECONDS - t0)) s after start)"
    else
        fail "the window is titled exactly \"$CORVANE_TITLE\""
        xwininfo -root -tree 2>&1 | grep -v "has no name" | head -n 20
    fi
    header='timestamp,type,target,hop_or_port,ip,proto,name_or_status,asn,org,win_loss%,avg_rtt_ms,p95_rtt_ms,jitter_ms,sent_total,loss_total%,event,analysis'
    log_is_header() { [ "$(cat "$home/corvane_log.csv" 2>/dev/null)" = "$header"$'\r' ]; }
    check "%USERPROFILE%\\corvane_log.csv holds the exact header row" wait_for 30 log_is_header
    if command -v import >/dev/null 2>&1; then
        sleep 2 # let the window finish painting before the picture
        import -display "$DISPLAY" -window root "$PWD/corvane-wine.png" &&
            echo "screenshot: $PWD/corvane-wine.png"
    fi
    stop_xvfb
fi

# --- corvane-cli ping through Wine's ping.exe.
cli ping 127.0.0.1 --count 3 --interval 0.2 >"$work/ping.out" 2>&1
rows=$(tr -d '\r' <"$work/ping.out" | awk -F'\t' 'NR > 1 && $1 == "0.0" && $6 == "0.0"' | wc -l)
if [ "$rows" = 3 ] && [ "$(tr -d '\r' <"$work/ping.out" | sed -n 1p)" = $'winLoss%\tavgRTT\tp95RTT\tjitter\tsent\ttotalLoss%' ]; then
    pass "ping 127.0.0.1 --count 3 prints three rows with 0.0 loss"
else
    fail "ping 127.0.0.1 --count 3 prints three rows with 0.0 loss"
    cat "$work/ping.out"
fi

# The native engine: IcmpSendEcho2Ex of Windows (Wine's iphlpapi).
cli ping 127.0.0.1 --count 3 --interval 0.2 --engine native >"$work/ping-native.out" 2>&1
rows=$(tr -d '\r' <"$work/ping-native.out" | awk -F'\t' 'NR > 1 && $1 == "0.0" && $6 == "0.0"' | wc -l)
if [ "$rows" = 3 ]; then
    pass "ping 127.0.0.1 --count 3 --engine native prints three rows with 0.0 loss"
else
    fail "ping 127.0.0.1 --count 3 --engine native prints three rows with 0.0 loss"
    cat "$work/ping-native.out"
fi

# --- corvane-cli trace through the stand-in tracert.exe.
cp "$helpers/tracert.exe" "$system32/tracert.exe"
cp "$fixtures/trace/windows_tracert.txt" "$system32/tracert.txt"
cli trace 203.0.113.10 >"$work/trace.out" 2>&1
printf '%s\n' '#1  192.168.1.1  ' '#2  10.20.0.1  ' '#4  10.0.0.1  ' '#5  198.51.100.7  host-10.2.3.4' \
    '#6  198.51.100.9  ' '#7  203.0.113.10  ' >"$work/trace.want"
if diff <(tr -d '\r' <"$work/trace.out") "$work/trace.want" >/dev/null; then
    pass "trace prints the hops of the recorded tracert run"
else
    fail "trace prints the hops of the recorded tracert run"
    diff <(tr -d '\r' <"$work/trace.out") "$work/trace.want"
fi
check "trace ran tracert with the target as its last argument" \
    grep -qx '203.0.113.10' <<<"$(tr -d '\r' <"$system32/tracert-args.txt" | tail -n 1)"

# --- The webhook over https: a certificate authority of the test's own, trusted by the prefix.
tls=$work/tls
mkdir -p "$tls"
(
    cd "$tls" &&
        openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Corvane Test CA" \
            -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
        openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" &&
        printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >ext.cnf &&
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem \
            -extfile ext.cnf
) >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; fail "test certificates made"; }
# start_receiver NAME CERT KEY: an https receiver on loopback logging to $work/NAME.jsonl; sets
# `port`.
start_receiver() {
    python3 "$receiver" --port-file "$work/$1.port" --log "$work/$1.jsonl" --cert "$2" --key "$3" \
        >"$work/$1.out" 2>&1 &
    pids+=($!)
    port=
    wait_for 20 test -s "$work/$1.port" && port=$(cat "$work/$1.port")
}
# The monitor's path: one hop, the loopback address itself (the stand-in tracert.exe is in place).
loopback_tracert ""
# alert_to URL [ARGS...]: one monitor run whose first full window raises the alert (a threshold of
# 0 % breaches at once) and posts it to URL.
alert_to() {
    cli settings set webhook_url "$1" >/dev/null 2>&1
    shift
    cli monitor 127.0.0.1 --threshold 0 --hyst 1/1 --window 6 --interval 0.2 --duration 6 "$@" \
        >"$work/monitor.out" 2>&1
}
posted_alert() {
    [ -s "$1" ] && python3 - "$1" <<'EOF'
import json, sys
record = json.loads(open(sys.argv[1]).readline())
body = json.loads(bytes.fromhex(record["body_hex"]))
assert record["path"] == "/hook", record
assert list(body) == ["text"] and "ICMP ALERT" in body["text"], body
EOF
}

check "the prefix trusts the test certificate authority" \
    timeout 60 wine "$helpers/corvane_trust_root.exe" "$(windows_path "$tls/ca.pem")"
if start_receiver trusted "$tls/server.pem" "$tls/server.key"; then
    alert_to "https://127.0.0.1:$port/hook" --png "$(windows_path "$work/timeline.png")"
    if posted_alert "$work/trusted.jsonl"; then
        pass "the alert's webhook message arrived over https, a JSON object with \"text\""
    else
        fail "the alert's webhook message arrived over https, a JSON object with \"text\""
        tail -n 20 "$work/monitor.out"
    fi
    # The same run drew its timeline (with platforms\qwindows.dll of the zip, and no window).
    if [ "$(head -c 8 "$work/timeline.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]; then
        pass "monitor --png wrote a PNG image"
        cp "$work/timeline.png" "$PWD/corvane-cli-timeline.png"
    else
        fail "monitor --png wrote a PNG image"
        tail -n 5 "$work/monitor.out"
    fi
else
    fail "the https receiver started"
fi

# A self-signed certificate for another name: Windows refuses it. Wine's Schannel (8.0) does not
# check the server's certificate at all, so there the post goes through; the check then only
# reports that, and counts on Windows.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/other.key" -out "$tls/other.pem" -days 2 \
    -subj "/CN=example.test" -addext subjectAltName=DNS:example.test >>"$work/openssl.log" 2>&1
if start_receiver untrusted "$tls/other.pem" "$tls/other.key"; then
    alert_to "https://127.0.0.1:$port/hook"
    if ! grep -q "ICMP ALERT" "$work/monitor.out"; then
        fail "the monitor raised the alert that posts to the untrusted server"
    elif ! posted_alert "$work/untrusted.jsonl"; then
        pass "no webhook message to a server with an untrusted certificate for another name"
    elif [ -d "$WINEPREFIX/dosdevices" ]; then
        echo "wine-limitation: Wine's Schannel accepted an untrusted certificate for another name" \
            "(the refusal counts on Windows only)"
    else
        fail "no webhook message to a server with an untrusted certificate for another name"
    fi
fi

# --- The history the monitor runs above kept in SQLite beside the settings, read back.
cli history export --target 127.0.0.1 >"$work/history.csv" 2>&1
rows=$(tr -d '\r' <"$work/history.csv" | awk -F, '$3 == "127.0.0.1" && $5 == "127.0.0.1"' | wc -l)
if [ -f "$appdata/Corvane/corvane_history.db" ] && [ "$rows" -ge 5 ]; then
    pass "history export reads the monitor runs' rounds from %APPDATA%\\Corvane\\corvane_history.db ($rows rows)"
else
    fail "history export reads the monitor runs' rounds from %APPDATA%\\Corvane\\corvane_history.db ($rows rows)"
    head -n 5 "$work/history.csv"
fi

# --- The report of those runs, written by corvane-cli.exe itself: the summary first, the picture
# as inline SVG.
cli report --target 127.0.0.1 -o "$(windows_path "$work/report.html")" >"$work/report.out" 2>&1
if grep -q '<h2>Summary</h2>' "$work/report.html" 2>/dev/null && grep -q '<svg class="timeline"' "$work/report.html"; then
    pass "report writes the monitor runs' report with its picture"
else
    fail "report writes the monitor runs' report with its picture"
    cat "$work/report.out"
fi

# --- The metrics endpoint of corvane-cli.exe over TLS with basic authentication, scraped by curl
# from this side of Wine through the loopback.
hash=$(python3 -W ignore -c "import crypt; print(crypt.crypt('sc rape', crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=16)))")
printf '%s\n' 'tls_server_config:' '  cert_file: server.pem' '  key_file: server.key' 'basic_auth_users:' \
    "  prometheus: '$hash'" >"$tls/web.yml"
metrics_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cli monitor 127.0.0.1 --interval 0.2 --duration 30 --metrics-listen "127.0.0.1:$metrics_port" \
    --web.config.file "$(windows_path "$tls/web.yml")" >"$work/metrics-monitor.out" 2>&1 &
pids+=($!)
scrape() {
    curl -sf --max-time 5 --cacert "$tls/ca.pem" "$@" "https://127.0.0.1:$metrics_port/metrics" \
        -o "$work/scrape.txt" 2>/dev/null
}
hop_scraped() { scrape -u 'prometheus:sc rape' && grep -q '^corvane_hop_probes_sent_total{.*ip="127.0.0.1"' "$work/scrape.txt"; }
if wait_for 60 hop_scraped; then
    pass "corvane-cli.exe serves its metrics over TLS with basic authentication (the loopback hop's counters)"
    check "the endpoint carries the Windows process figures" grep -q '^process_resident_memory_bytes [1-9]' \
        "$work/scrape.txt"
    status=$(curl -s --max-time 5 --cacert "$tls/ca.pem" -u 'prometheus:wrong' -o /dev/null -w '%{http_code}' \
        "https://127.0.0.1:$metrics_port/metrics")
    check "a wrong password gets 401 (got $status)" test "$status" = 401
else
    fail "corvane-cli.exe serves its metrics over TLS with basic authentication (the loopback hop's counters)"
    tail -n 20 "$work/metrics-monitor.out"
    head -c 600 "$work/scrape.txt" 2>/dev/null
fi

echo "release test: $passed passed, $failed failed"
[ $failed -eq 0 ]
