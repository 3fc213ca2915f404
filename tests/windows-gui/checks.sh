# Sourced by the Windows test scripts under Wine: counted checks, polling, a fresh Wine prefix and
# the stand-in tracert.exe. The script prints "… test: N passed, M failed" itself at the end.

passed=0
failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
# check NAME COMMAND...: one check, passed when the command succeeds.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}
# wait_for SECONDS COMMAND...: polls the command every 0.2 s until it succeeds or time runs out.
wait_for() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -ge $deadline ] && return 1
        sleep 0.2
    done
}

# fresh_wine_prefix DIR: a new 64-bit Wine prefix in DIR, exported as WINEPREFIX with the tests'
# Wine settings; nothing of the machine's display or DLL path reaches it. wineboot once failed at
# once without a word (seen once in a row of runs): one more try. Fails when no prefix came.
fresh_wine_prefix() {
    export WINEPREFIX=$1 WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export LC_ALL=C.UTF-8
    unset WINEPATH DISPLAY WAYLAND_DISPLAY
    local log=$1.wineboot.log try
    for try in 1 2; do
        timeout 300 wine wineboot --init >>"$log" 2>&1
        timeout 120 wineserver -w
        [ -f "$WINEPREFIX/system.reg" ] && return 0
        echo "wineboot try $try did not create the prefix; its log:"
        tail -n 20 "$log"
    done
    echo "the Wine prefix was not created"
    return 1
}

# unix_path C:\PATH, windows_path PATH: a path on the prefix's drive C: as this machine sees it,
# and a path of this machine as Wine sees it (drive Z: is the root), without starting a Wine
# process: winepath is one, and once printed its start-up error where the path belonged.
unix_path() {
    local p=${1#[Cc]:}
    printf '%s\n' "$WINEPREFIX/drive_c${p//\\//}"
}
windows_path() {
    local p
    p=$(realpath -m "$1")
    printf 'Z:%s\n' "${p//\//\\}"
}

# loopback_tracert HELPER_DIR: the stand-in tracert.exe in the prefix's System32, printing a path
# of one hop, the loopback address itself.
loopback_tracert() {
    local system32=$WINEPREFIX/drive_c/windows/system32
    [ -z "$1" ] || cp "$1/tracert.exe" "$system32/tracert.exe"
    printf '%s\r\n' 'Tracing route to localhost [127.0.0.1]' 'over a maximum of 30 hops:' '' \
        '  1    <1 ms    <1 ms    <1 ms  localhost [127.0.0.1]' '' 'Trace complete.' >"$system32/tracert.txt"
}

# The main window's title, exactly.
CORVANE_TITLE='Corvane (GUI) — ICMP + SIP, CSV, WHOIS, Analysis'
has_title() { xwininfo -root -tree 2>/dev/null | grep -qF "\"$CORVANE_TITLE\""; }

# start_xvfb: an X server of the test's own (1400x900), exported as DISPLAY, its process in
# xvfb_pid; Wine's session starts again on it, since Wine picks its display driver when the
# prefix's session starts. Fails when the server does not come up.
start_xvfb() {
    local fifo=$WINEPREFIX.display number
    rm -f "$fifo"
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$fifo" >"$WINEPREFIX.xvfb.log" 2>&1 &
    xvfb_pid=$!
    read -r -t 30 number <"$fifo" || return 1
    export DISPLAY=:$number
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
}

# stop_xvfb: ends the Wine session on the X server, then the server.
stop_xvfb() {
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    unset DISPLAY
}
