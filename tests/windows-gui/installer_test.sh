#!/usr/bin/env bash
# The Windows installers under Wine, each in a fresh prefix:
#   nsis: the setup program silently per user (files, Start-menu shortcut, uninstall entry, the
#         folder on the user's Path), the installed corvane-cli pinging loopback and corvane.exe
#         showing its window, an upgrade over an older build refused while that build's
#         corvane-cli monitor runs (exit 32, the older build untouched) and done once it ended
#         (its stale file gone, the user's settings kept), the uninstaller refusing while the
#         window is open (exit 32, nothing removed), then removing folder, shortcut, entry, Path
#         entry and the Run value that starts this corvane.exe (one of another folder stays),
#         the settings kept; with /RemoveUserData the settings folder and CSV log gone too; a
#         per-machine install with /AllUsers (the machine's Path; the MSI refused beside it) and
#         its uninstall, and with /Service=SITE /FirewallPort=N the site's monitoring service and
#         the firewall rule (netsh's arguments, from a stand-in) set up, kept by an upgrade and
#         removed by the uninstaller;
#   msi:  the same through msiexec /i … /qn and /x … /qn: a custom INSTALLDIR remembered by the
#         upgrade by a newer package, that upgrade refused while the older build's monitor runs,
#         a rebuild of the same version upgrading in place (one uninstall entry), /x refused while
#         the window is open, the machine's Path, FIREWALLPORT, the Run value, the NSIS setup
#         refused beside it (exit 1638);
#   and the version (one text in the executables' resources, the setup program's, the MSI's and
#   the winget manifest's) and the winget manifest beside them: its digests and codes are those
#   of the installers.
# usage: installer_test.sh nsis|msi ZIP [HELPER_DIR]
#   HELPER_DIR holds the stand-ins tracert.exe (for the monitor and the site service) and
#   netsh.exe (for the firewall rule).
# The installers lie beside ZIP (scripts/package-windows puts them there). Exits non-zero when a
# check fails; the last line counts the checks.
set -uo pipefail
kind=$1 zip=$2 helpers=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
packaging=$here/../../packaging/windows

. "$(dirname "$0")/checks.sh"

base=${zip%-windows-x64.zip}
version=${base##*/corvane-}
case $kind in
nsis) package=$base-setup-x64.exe ;;
msi) package=$base-x64.msi ;;
*) echo "unknown kind $kind"; exit 2 ;;
esac
[ -f "$zip" ] || { echo "no release zip at $zip (scripts/package-windows makes it)"; exit 1; }
[ -f "$package" ] || { echo "no installer at $package (scripts/package-windows makes it)"; exit 1; }
setup_helper=$(cd "$(dirname "$zip")" && pwd)/corvane-setup-helper.exe
[ -f "$setup_helper" ] || { echo "no setup helper at $setup_helper (scripts/package-windows makes it)"; exit 1; }

work=$(mktemp -d /tmp/corvane-installer-XXXXXX)
cleanup() {
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fresh_wine_prefix "$work/prefix" || exit 1

wine_env() { wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
localappdata=$(unix_path "$(wine_env LOCALAPPDATA)")
appdata=$(unix_path "$(wine_env APPDATA)")
profile=$(unix_path "$(wine_env USERPROFILE)")
programfiles=$(unix_path "$(wine_env ProgramW6432)")
programdata=$(unix_path "$(wine_env ProgramData)")
user_menu=$appdata/Microsoft/Windows/Start\ Menu/Programs
common_menu=$programdata/Microsoft/Windows/Start\ Menu/Programs
settings=$appdata/Corvane/corvane_settings.json
uninstall_key='Software\Microsoft\Windows\CurrentVersion\Uninstall'

# reg_value ROOT\KEY NAME: the value's data as reg query prints it (empty when it is missing).
reg_value() {
    wine reg query "$1" /v "$2" /reg:64 2>/dev/null | tr -d '\r' |
        awk -v n="$2" '$1 == n { sub(/^[[:space:]]*[^[:space:]]+[[:space:]]+[^[:space:]]+[[:space:]]+/, ""); print }'
}
key_exists() { wine reg query "$1" /reg:64 >/dev/null 2>&1; }
gone() { [ ! -e "$1" ]; }
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
set_run_value() { wine reg add "$run_key" /v Corvane /t REG_SZ /d "$1" /f >/dev/null 2>&1; }
run_value() { reg_value "$run_key" Corvane; }
user_path() { reg_value 'HKCU\Environment' Path; }
machine_path() { reg_value 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' Path; }
# on_path PATH_VALUE WINDOWS_DIR: the folder is one of the entries (case and a final \ aside).
on_path() {
    python3 -c 'import sys; v, d = sys.argv[1:]; n = lambda p: p.rstrip("\\").lower()
sys.exit(0 if n(d) in [n(e) for e in v.split(";")] else 1)' "$1" "$2"
}
# netsh_calls: the stand-in netsh's calls so far, one a line, arguments separated by tabs.
netsh_calls() { tr -d '\r' <"$WINEPREFIX/drive_c/windows/system32/netsh-calls.txt" 2>/dev/null; }
firewall_add=$'advfirewall\tfirewall\tadd\trule\tname=Corvane metrics\tdir=in\taction=allow\tprotocol=TCP\tlocalport=9464\tprofile=any\tenable=yes'
firewall_delete=$'advfirewall\tfirewall\tdelete\trule\tname=Corvane metrics'
# last_netsh_call_is LINE: the stand-in's last call was exactly LINE.
last_netsh_call_is() { [ "$(netsh_calls | tail -n 1)" = "$1" ] || { echo "  netsh calls:"; netsh_calls; return 1; }; }

# start_monitor DIR: the corvane-cli monitor of DIR watching loopback in the background (its path
# from the stand-in tracert.exe, every lookup to a closed loopback port); running once its
# process is there.
start_monitor() {
    CORVANE_RDAP_URL=http://127.0.0.1:9 CORVANE_ASN_HTTP_URL=http://127.0.0.1:9 CORVANE_WHOIS_HOST=127.0.0.1 \
        CORVANE_WHOIS_PORT=9 CORVANE_DNS_SERVER=127.0.0.1:9 \
        wine "$1/corvane-cli.exe" monitor 127.0.0.1 --interval 0.5 --no-live --no-history >"$work/monitor.out" 2>&1 &
    monitor_pid=$!
    wait_for 60 monitor_runs
}
monitor_runs() { pgrep -f 'corvane-cli.exe monitor' >/dev/null; }
stop_monitor() {
    kill "$monitor_pid" 2>/dev/null
    pkill_monitor() { ! monitor_runs || { kill "$(pgrep -f 'corvane-cli.exe monitor')" 2>/dev/null; false; }; }
    wait_for 30 pkill_monitor
    wait "$monitor_pid" 2>/dev/null
}
# open_window DIR: corvane.exe of DIR with its window open on an X server of its own (until
# stop_xvfb).
open_window() {
    start_xvfb || { echo "  Xvfb did not start"; return 1; }
    wine "$1/corvane.exe" >"$work/gui.out" 2>&1 &
    wait_for 90 has_title
}

# pe_version FILE: the ProductVersion and FileVersion texts of the file's version resource, on one
# line ("2.0.0 2.0.0").
pe_version() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
out = []
for key in ("ProductVersion", "FileVersion"):
    name = (key + "\0").encode("utf-16-le")
    at = data.find(name)
    if at < 0:
        out.append("-")
        continue
    at += len(name)
    while data[at:at + 2] == b"\0\0":
        at += 2
    end = at
    while data[end:end + 2] != b"\0\0":
        end += 2
    out.append(data[at:end].decode("utf-16-le"))
print(" ".join(out))
PY
}
# one_version: the executables, the setup program and the MSI carry the release's version text,
# and the winget manifest too.
one_version() {
    local f ok=0 msi_version
    for f in "$release/corvane.exe" "$release/corvane-cli.exe" "$base-setup-x64.exe"; do
        [ "$(pe_version "$f")" = "$version $version" ] || { echo "  $(basename "$f"): $(pe_version "$f")"; ok=1; }
    done
    msi_version=$(msiinfo export "$base-x64.msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
    [ "$msi_version" = "$version" ] || { echo "  MSI ProductVersion: $msi_version"; ok=1; }
    grep -hq "^PackageVersion: \"$version\"" "$(dirname "$zip")"/winget/*.yaml || { echo "  winget: no $version"; ok=1; }
    return $ok
}
# The publisher in the executables' resources: not the About box's placeholder.
publisher_of() { strings -el -n 3 "$1" | grep -A1 -x CompanyName | tail -n 1; }

python3 -m zipfile -e "$zip" "$work/unzipped" || exit 1
release=$(echo "$work"/unzipped/corvane-*-windows-x64)
check "one version text, $version, in corvane.exe, corvane-cli.exe, the setup program, the MSI and winget" one_version
check "the executables name the publisher Corvane" \
    eval '[ "$(publisher_of "$release/corvane.exe")" = Corvane ] && [ "$(publisher_of "$release/corvane-cli.exe")" = Corvane ]'
loopback_tracert "$helpers"
# Wine's own netsh has no advfirewall: the stand-in takes its place (native, not Wine's builtin).
[ -z "$helpers" ] || cp "$helpers/netsh.exe" "$WINEPREFIX/drive_c/windows/system32/netsh.exe"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;netsh.exe=n"
# same_files DIR: DIR holds every file of the release (and its size).
same_files() {
    local f missing=0
    while IFS= read -r f; do
        if ! cmp -s "$release/$f" "$1/$f"; then
            echo "  differs or missing: $f"
            missing=1
        fi
    done < <(cd "$release" && find . -type f | sed 's|^\./||')
    return $missing
}
# shows_window DIR: the installed corvane.exe opens its window (on an X server of its own).
shows_window() {
    start_xvfb || { echo "  Xvfb did not start"; return 1; }
    wine "$1/corvane.exe" >"$work/gui.out" 2>&1 &
    local rc=0
    wait_for 90 has_title || rc=1
    stop_xvfb
    return $rc
}
# pings_loopback DIR: the installed corvane-cli prints three rows with 0.0 loss.
pings_loopback() {
    timeout 120 wine "$1/corvane-cli.exe" ping 127.0.0.1 --count 3 --interval 0.2 >"$work/ping.out" 2>&1
    [ "$(tr -d '\r' <"$work/ping.out" | awk -F'\t' 'NR > 1 && $1 == "0.0" && $6 == "0.0"' | wc -l)" = 3 ] ||
        { cat "$work/ping.out"; return 1; }
}
# installed_entry ROOT NAME DIR VERSION: the uninstall entry under ROOT carries the name, version,
# publisher, size and icon.
installed_entry() {
    local key="$1\\$uninstall_key\\$2" ok=0 size
    [ "$(reg_value "$key" DisplayVersion)" = "$4" ] || { echo "  DisplayVersion: $(reg_value "$key" DisplayVersion)"; ok=1; }
    [ "$(reg_value "$key" Publisher)" = Corvane ] || { echo "  Publisher: $(reg_value "$key" Publisher)"; ok=1; }
    reg_value "$key" DisplayIcon | grep -qi 'corvane\.exe' || { echo "  DisplayIcon: $(reg_value "$key" DisplayIcon)"; ok=1; }
    size=$(reg_value "$key" EstimatedSize)
    # The release is several megabytes: at least 1000 KB.
    [ -n "$size" ] && [ $((size)) -ge 1000 ] || { echo "  EstimatedSize: $size"; ok=1; }
    return $ok
}

settings_text='{"webhook_url": "https://127.0.0.1:8443/kept"}'
write_settings() { mkdir -p "$(dirname "$settings")" && printf '%s' "$settings_text" >"$settings"; }
settings_kept() { [ "$(cat "$settings" 2>/dev/null)" = "$settings_text" ]; }

# An older build: the same files, an older version and one file that the newer build no longer has.
mkdir -p "$work/old"
cp -r "$release" "$work/old/stage"
echo stale >"$work/old/stage/stale-from-1.0.txt"

if [ "$kind" = nsis ]; then
    makensis -V2 -DVERSION=1.0.0 -DCOMPRESSOR=zlib -DSTAGE="$work/old/stage" -DHELPER="$setup_helper" \
        -DOUTFILE="$work/old/setup.exe" \
        "$(cd "$packaging" && pwd)/corvane.nsi" >"$work/makensis.log" 2>&1 ||
        { cat "$work/makensis.log"; echo "the older installer could not be built"; exit 1; }
    dir=$localappdata/Programs/Corvane
    lnk=$user_menu/Corvane.lnk
    entry=HKCU\\$uninstall_key\\Corvane

    windir="$(wine_env LOCALAPPDATA)\\Programs\\Corvane"
    timeout 300 wine "$work/old/setup.exe" /S
    check "the older build installs per user into %LOCALAPPDATA%\\Programs\\Corvane" \
        test -f "$dir/stale-from-1.0.txt" -a -f "$dir/corvane.exe"
    write_settings
    if start_monitor "$dir"; then
        timeout 300 wine "$package" /S
        rc=$?
        check "the upgrade over the older build's running corvane-cli monitor is refused (exit $rc, 32 expected)" test $rc = 32
        check "... and leaves the older build as it was (its files, version 1.0.0, the monitor running)" eval \
            '[ -f "$dir/stale-from-1.0.txt" ] && [ "$(reg_value "$entry" DisplayVersion)" = 1.0.0 ] && monitor_runs'
        stop_monitor
    else
        fail "the older build's corvane-cli monitor runs"
    fi
    timeout 300 wine "$package" /S
    check "the installed files are those of the release zip" same_files "$dir"
    check "the upgrade removed the older build's file" gone "$dir/stale-from-1.0.txt"
    check "the upgrade kept the settings" settings_kept
    check "the Start-menu shortcut exists (Corvane.lnk)" test -f "$lnk"
    check "the per-user uninstall entry has version $version, publisher, size and icon" \
        installed_entry HKCU Corvane "$dir" "$version"
    check "nothing was written for all users" eval '! key_exists "HKLM\\$uninstall_key\\Corvane"'
    check "the program folder is on the user's Path" on_path "$(user_path)" "$windir"
    check "the installed corvane-cli.exe pings 127.0.0.1 with 0.0 loss" pings_loopback "$dir"
    check "the installed corvane.exe shows its window, titled exactly \"$CORVANE_TITLE\"" shows_window "$dir"

    # With the window open, the uninstaller removes nothing: started in place (_?=, which waits
    # for it) it says so with exit 32; started as usual (it copies itself away and returns at
    # once) the install stays whole too.
    if open_window "$dir"; then
        timeout 300 wine "$dir/uninstall.exe" /S "_?=$windir"
        rc=$?
        check "the uninstaller refuses while the window is open (exit $rc, 32 expected)" test $rc = 32
        timeout 300 wine "$dir/uninstall.exe" /S
        sleep 10
        check "... and removes nothing (the files, the entry, the shortcut)" \
            eval 'same_files "$dir" && key_exists "$entry" && [ -f "$lnk" ]'
    else
        fail "the window opens for the uninstall test"
    fi
    stop_xvfb

    # The uninstaller copies itself away and returns at once: wait for its work.
    set_run_value "\"$windir\\corvane.exe\""
    timeout 300 wine "$dir/uninstall.exe" /S
    check "the uninstaller removed the program folder" wait_for 60 gone "$dir"
    check "the uninstaller removed the shortcut" wait_for 30 gone "$lnk"
    check "the uninstaller removed the uninstall entry" wait_for 30 eval '! key_exists "$entry"'
    check "the uninstaller removed the Run value that started this corvane.exe" eval '[ -z "$(run_value)" ]'
    check "the uninstaller removed the folder from the user's Path" eval '! on_path "$(user_path)" "$windir"'
    check "the uninstaller kept the settings" settings_kept
    # Asked to, it removes the user's data too: the settings folder and the profile's CSV log.
    timeout 300 wine "$package" /S
    printf 'timestamp\r\n' >"$profile/corvane_log.csv"
    set_run_value '"C:\Tools\Corvane\corvane.exe"'
    timeout 300 wine "$dir/uninstall.exe" /S /RemoveUserData
    check "with /RemoveUserData the uninstaller removed the program folder" wait_for 60 gone "$dir"
    check "... and kept the Run value of a corvane.exe in another folder" \
        test "$(run_value)" = '"C:\Tools\Corvane\corvane.exe"'
    check "... the settings folder and the profile's CSV log" \
        wait_for 30 eval 'gone "$appdata/Corvane" && gone "$profile/corvane_log.csv"'
    write_settings

    # Per machine, with /AllUsers.
    dir=$programfiles/Corvane
    timeout 300 wine "$package" /S /AllUsers
    check "/AllUsers installs into Program Files" same_files "$dir"
    check "/AllUsers puts the shortcut in the common Start menu" test -f "$common_menu/Corvane.lnk"
    check "/AllUsers writes the uninstall entry for the machine" installed_entry HKLM Corvane "$dir" "$version"
    check "/AllUsers puts the program folder on the machine's Path" on_path "$(machine_path)" "$(wine_env ProgramW6432)\\Corvane"
    timeout 300 wine msiexec /i "$(windows_path "$base-x64.msi")" /qn >"$work/msiexec.out" 2>&1
    rc=$?
    check "the MSI package refuses to install beside it (exit $rc), the setup's files untouched" \
        eval '[ $rc != 0 ] && same_files "$dir" && [ -f "$dir/uninstall.exe" ] &&
              [ -z "$(reg_value "HKLM\\Software\\Corvane\\Installer" MsiInstallDir)" ]'
    uninstall=$(reg_value "HKLM\\$uninstall_key\\Corvane" QuietUninstallString)
    # "C:\...\uninstall.exe" /AllUsers /S: the program between the quotes, then its options.
    exe=${uninstall#\"}
    exe=${exe%%\"*}
    read -ra options <<<"${uninstall##*\"}"
    echo "quiet uninstall: $exe ${options[*]}"
    timeout 300 wine "$exe" "${options[@]}"
    check "the machine's quiet uninstall string removes the folder" wait_for 60 gone "$dir"
    [ -e "$dir" ] && { echo "  left in $dir:"; find "$dir" | head -n 20; }
    check "... and the shortcut" wait_for 30 gone "$common_menu/Corvane.lnk"
    check "... and the entry" wait_for 30 eval '! key_exists "HKLM\\$uninstall_key\\Corvane"'
    check "... and the folder from the machine's Path" \
        wait_for 30 eval '! on_path "$(machine_path)" "$(wine_env ProgramW6432)\\Corvane"'

    # Per machine with the monitoring service of a site: a loopback target behind a stand-in
    # tracert.exe, every lookup to a closed loopback port.
    mkdir -p "$WINEPREFIX/drive_c/sites"
    printf '%s\n' 'CORVANE_ARGS="127.0.0.1 --interval 0.5 --no-live --no-history"' \
        CORVANE_RDAP_URL=http://127.0.0.1:9 CORVANE_ASN_HTTP_URL=http://127.0.0.1:9 CORVANE_WHOIS_HOST=127.0.0.1 \
        CORVANE_WHOIS_PORT=9 CORVANE_DNS_SERVER=127.0.0.1:9 >"$WINEPREFIX/drive_c/sites/lab.conf"
    service_state() {
        timeout 60 wine sc query corvane-monitor-lab 2>/dev/null | tr -d '\r' | awk '$1 == "STATE" { print $4 }'
    }
    is_running() { [ "$(service_state)" = RUNNING ]; }
    timeout 300 wine "$package" /S /Service=lab '/ServiceConfig=C:\sites\lab.conf'
    rc=$?
    check "/Service without /AllUsers is refused (exit $rc, 87 expected), nothing installed" \
        eval '[ $rc = 87 ] && gone "$dir" && [ -z "$(service_state)" ]'
    timeout 300 wine "$package" /S /AllUsers /Service=lab '/ServiceConfig=C:\sites\lab.conf' /FirewallPort=9464
    check "/AllUsers /Service=lab sets up corvane-monitor-lab and starts it" wait_for 60 is_running
    check "... and the uninstall entry remembers the site" \
        test "$(reg_value "HKLM\\$uninstall_key\\Corvane" ServiceSite)" = lab
    check "/FirewallPort=9464 adds the rule: netsh $(echo $firewall_add)" last_netsh_call_is "$firewall_add"
    timeout 300 wine "$package" /S /AllUsers
    rc=$?
    check "an upgrade without /Service keeps the site's service, running (exit $rc)" eval '[ $rc = 0 ] && wait_for 60 is_running'
    check "... and the firewall rule (deleted and added again, so one)" \
        eval '[ "$(netsh_calls | tail -n 2)" = "$firewall_delete"$'"'"'\n'"'"'"$firewall_add" ]'
    timeout 300 wine "$dir/uninstall.exe" /S /AllUsers
    check "the uninstaller stops and removes the service" wait_for 60 eval '[ -z "$(service_state)" ]'
    check "... and the program folder" wait_for 60 gone "$dir"
    check "... and the firewall rule: netsh $(echo $firewall_delete)" last_netsh_call_is "$firewall_delete"
fi

if [ "$kind" = msi ]; then
    "$packaging/build-msi.sh" 1.0 "$work/old/stage" "$setup_helper" "$work/old/corvane.msi" >"$work/wixl.log" 2>&1 ||
        { cat "$work/wixl.log"; echo "the older package could not be built"; exit 1; }
    # A rebuild of this version: the same files and version, another product code.
    "$packaging/build-msi.sh" "$version" "$release" "$setup_helper" "$work/rebuilt.msi" >"$work/wixl.log" 2>&1 ||
        { cat "$work/wixl.log"; echo "the rebuilt package could not be built"; exit 1; }
    product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
    old_code=$(product_code "$work/old/corvane.msi")
    new_code=$(product_code "$package")
    rebuilt_code=$(product_code "$work/rebuilt.msi")
    # A folder of the administrator's choice, remembered by the upgrades.
    windir='C:\Apps\Corvane'
    dir=$WINEPREFIX/drive_c/Apps/Corvane
    lnk=$common_menu/Corvane.lnk
    msiexec() { timeout 300 wine msiexec "$@" >>"$work/msiexec.out" 2>&1; }
    entries() { wine reg query "HKLM\\$uninstall_key" /reg:64 2>/dev/null | tr -d '\r' | grep -c '\\{'; }
    machine_state() { reg_value 'HKLM\Software\Corvane\Installer' "$1"; }

    msiexec /i "$(windows_path "$work/old/corvane.msi")" /qn "INSTALLDIR=$windir" FIREWALLPORT=9464
    check "msiexec /i INSTALLDIR=$windir installs the older package there" \
        test -f "$dir/stale-from-1.0.txt" -a -f "$dir/corvane.exe"
    check "FIREWALLPORT=9464 adds the rule: netsh $(echo $firewall_add)" last_netsh_call_is "$firewall_add"
    write_settings
    if start_monitor "$dir"; then
        msiexec /i "$(windows_path "$package")" /qn
        rc=$?
        check "the upgrade over the older build's running corvane-cli monitor fails (exit $rc; 1603 on Windows)" test $rc != 0
        check "... and leaves the older build as it was (its files and entry, the monitor running)" \
            eval '[ -f "$dir/stale-from-1.0.txt" ] && key_exists "HKLM\\$uninstall_key\\$old_code" &&
                  ! key_exists "HKLM\\$uninstall_key\\$new_code" && monitor_runs'
        stop_monitor
    else
        fail "the older build's corvane-cli monitor runs"
    fi
    msiexec /i "$(windows_path "$package")" /qn
    check "the newer package goes into the remembered folder; its files are those of the release zip" same_files "$dir"
    check "the newer package removed the older one's file" gone "$dir/stale-from-1.0.txt"
    check "the newer package removed the older one's uninstall entry" \
        eval '! key_exists "HKLM\\$uninstall_key\\$old_code"'
    check "the upgrade kept the settings" settings_kept
    check "the upgrade kept the firewall rule (deleted and added again, so one)" \
        eval '[ "$(netsh_calls | tail -n 2)" = "$firewall_delete"$'"'"'\n'"'"'"$firewall_add" ]'
    if [ -f "$lnk" ]; then
        pass "the shortcut exists in the common Start menu (Corvane.lnk)"
    elif [ -f "$user_menu/Corvane.lnk" ] && [ -d "$WINEPREFIX/dosdevices" ]; then
        # With ALLUSERS=1 Windows Installer resolves ProgramMenuFolder to the common Start menu;
        # Wine's msi keeps the user's.
        echo "wine-limitation: the per-machine package's shortcut is in the user's Start menu" \
            "(Windows puts it in the common one)"
        pass "the shortcut exists in the Start menu (Corvane.lnk)"
        lnk=$user_menu/Corvane.lnk
    else
        fail "the shortcut exists in the common Start menu (Corvane.lnk)"
    fi
    check "the uninstall entry $new_code has version $version and publisher Corvane" eval \
        '[ "$(reg_value "HKLM\\$uninstall_key\\$new_code" DisplayVersion)" = "$version" ] &&
         [ "$(reg_value "HKLM\\$uninstall_key\\$new_code" Publisher)" = Corvane ]'
    check "the program folder is on the machine's Path" on_path "$(machine_path)" "$windir"
    check "the installed corvane-cli.exe pings 127.0.0.1 with 0.0 loss" pings_loopback "$dir"
    check "the installed corvane.exe shows its window, titled exactly \"$CORVANE_TITLE\"" shows_window "$dir"

    # An exit code reaches this shell through Wine as its low byte: 1638 is 102.
    timeout 300 wine "$base-setup-x64.exe" /S /AllUsers
    rc=$?
    check "the NSIS setup refuses to install for all users beside it (exit $rc, 1638 % 256 expected)" \
        eval '[ $rc = $((1638 % 256)) ] && ! key_exists "HKLM\\$uninstall_key\\Corvane" && gone "$programfiles/Corvane"'

    msiexec /i "$(windows_path "$work/rebuilt.msi")" /qn
    check "a rebuild of version $version upgrades in place: one uninstall entry, $rebuilt_code" \
        eval '[ "$(entries)" = 1 ] && key_exists "HKLM\\$uninstall_key\\$rebuilt_code" && same_files "$dir"'

    if open_window "$dir"; then
        msiexec /x "$(windows_path "$work/rebuilt.msi")" /qn
        rc=$?
        check "msiexec /x fails while the window is open (exit $rc; 1603 on Windows)" test $rc != 0
        check "... and removes nothing (the files, the entry)" \
            eval 'same_files "$dir" && key_exists "HKLM\\$uninstall_key\\$rebuilt_code"'
    else
        fail "the window opens for the uninstall test"
    fi
    stop_xvfb

    set_run_value "\"$windir\\corvane.exe\""
    msiexec /x "$(windows_path "$work/rebuilt.msi")" /qn
    check "msiexec /x removed the program folder" wait_for 60 gone "$dir"
    check "msiexec /x removed the shortcut" wait_for 30 gone "$lnk"
    check "msiexec /x removed the uninstall entry" wait_for 30 eval '! key_exists "HKLM\\$uninstall_key\\$rebuilt_code"'
    check "msiexec /x removed the Run value that started this corvane.exe" eval '[ -z "$(run_value)" ]'
    check "msiexec /x removed the folder from the machine's Path" eval '! on_path "$(machine_path)" "$windir"'
    check "msiexec /x removed the firewall rule: netsh $(echo $firewall_delete)" last_netsh_call_is "$firewall_delete"
    check "msiexec /x kept the settings" settings_kept
    # Removed, nothing is remembered: the next install goes to the default folder.
    msiexec /i "$(windows_path "$package")" /qn
    check "after /x, msiexec /i installs into Program Files again" same_files "$programfiles/Corvane"
    msiexec /x "$(windows_path "$package")" /qn
    check "... and /x removes it" wait_for 60 gone "$programfiles/Corvane"
    [ $failed -eq 0 ] || { echo "msiexec's output:"; cat "$work/msiexec.out"; }
fi

# The winget manifest beside the installers: what it says of this kind of installer.
manifest=$(dirname "$zip")/winget
python3 - "$manifest" "$kind" "$package" "$version" <<'EOF2' && pass "the winget manifest names this $kind installer with its SHA-256, the publisher and its pages" || fail "the winget manifest names this $kind installer with its SHA-256, the publisher and its pages"
import hashlib, os, subprocess, sys, yaml
folder, kind, package, version = sys.argv[1:]
docs = {}
for name in os.listdir(folder):
    doc = yaml.safe_load(open(os.path.join(folder, name)))
    docs[doc["ManifestType"]] = doc
assert set(docs) == {"version", "defaultLocale", "installer"}, sorted(docs)
for doc in docs.values():
    assert doc["PackageIdentifier"] == "Corvane.Corvane" and str(doc["PackageVersion"]) == version, doc
    assert "@" not in yaml.safe_dump(doc), doc
# The publisher and the web pages from the packaging settings (CORVANE_PUBLISHER, …_URL).
locale = docs["defaultLocale"]
assert locale["Publisher"] == "Corvane", locale
for key in ("PublisherUrl", "PackageUrl", "LicenseUrl"):
    assert str(locale.get(key, "")).startswith("https://"), (key, locale)
digest = hashlib.sha256(open(package, "rb").read()).hexdigest().upper()
wanted = {"nsis": "nullsoft", "msi": "wix"}[kind]
entries = [i for i in docs["installer"]["Installers"] if i["InstallerType"] == wanted]
assert entries, docs["installer"]
for entry in entries:
    assert entry["InstallerSha256"].upper() == digest, (entry, digest)
    assert entry["InstallerUrl"].endswith("/" + os.path.basename(package)), entry
if kind == "msi":
    code = subprocess.run(["msiinfo", "export", package, "Property"], capture_output=True, text=True).stdout
    code = dict(line.split("\t", 1) for line in code.replace("\r", "").splitlines() if "\t" in line)
    assert entries[0]["ProductCode"] == code["ProductCode"], (entries[0], code["ProductCode"])
    assert entries[0]["AppsAndFeaturesEntries"][0]["UpgradeCode"] == code["UpgradeCode"]
EOF2

echo "$kind installer test: $passed passed, $failed failed"
[ $failed -eq 0 ]
