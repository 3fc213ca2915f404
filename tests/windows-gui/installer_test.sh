#!/usr/bin/env bash
# The Windows installers under Wine, each in a fresh prefix:
#   nsis: the setup program silently per user (files, Start-menu shortcut, uninstall entry), the
#         installed corvane-cli pinging loopback and corvane.exe showing its window, an upgrade
#         over an older build (its stale file gone, the user's settings kept), the uninstaller
#         (folder, shortcut and entry gone, the settings kept; with /RemoveUserData the settings
#         folder and CSV log gone too), a per-machine install with /AllUsers and its uninstall,
#         and with /Service=SITE the site's monitoring service set up, kept by an upgrade and
#         removed by the uninstaller;
#   msi:  the same through msiexec /i … /qn and /x … /qn, the upgrade by a newer package;
#   and the winget manifest beside them: its digests and codes are those of the installers.
# usage: installer_test.sh nsis|msi ZIP [HELPER_DIR]
#   HELPER_DIR holds the stand-in tracert.exe for the site service that the NSIS installer sets up.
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

python3 -m zipfile -e "$zip" "$work/unzipped" || exit 1
release=$(echo "$work"/unzipped/corvane-*-windows-x64)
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
    makensis -V2 -DVERSION=1.0 -DCOMPRESSOR=zlib -DSTAGE="$work/old/stage" -DOUTFILE="$work/old/setup.exe" \
        "$(cd "$packaging" && pwd)/corvane.nsi" >"$work/makensis.log" 2>&1 ||
        { cat "$work/makensis.log"; echo "the older installer could not be built"; exit 1; }
    dir=$localappdata/Programs/Corvane
    lnk=$user_menu/Corvane.lnk
    entry=HKCU\\$uninstall_key\\Corvane

    timeout 300 wine "$work/old/setup.exe" /S
    check "the older build installs per user into %LOCALAPPDATA%\\Programs\\Corvane" \
        test -f "$dir/stale-from-1.0.txt" -a -f "$dir/corvane.exe"
    write_settings
    timeout 300 wine "$package" /S
    check "the installed files are those of the release zip" same_files "$dir"
    check "the upgrade removed the older build's file" gone "$dir/stale-from-1.0.txt"
    check "the upgrade kept the settings" settings_kept
    check "the Start-menu shortcut exists (Corvane.lnk)" test -f "$lnk"
    check "the per-user uninstall entry has version $version, publisher, size and icon" \
        installed_entry HKCU Corvane "$dir" "$version"
    check "nothing was written for all users" eval '! key_exists "HKLM\\$uninstall_key\\Corvane"'
    check "the installed corvane-cli.exe pings 127.0.0.1 with 0.0 loss" pings_loopback "$dir"
    check "the installed corvane.exe shows its window, titled exactly \"$CORVANE_TITLE\"" shows_window "$dir"

    # The uninstaller copies itself away and returns at once: wait for its work.
    timeout 300 wine "$dir/uninstall.exe" /S
    check "the uninstaller removed the program folder" wait_for 60 gone "$dir"
    check "the uninstaller removed the shortcut" wait_for 30 gone "$lnk"
    check "the uninstaller removed the uninstall entry" wait_for 30 eval '! key_exists "$entry"'
    check "the uninstaller kept the settings" settings_kept
    # Asked to, it removes the user's data too: the settings folder and the profile's CSV log.
    timeout 300 wine "$package" /S
    printf 'timestamp\r\n' >"$profile/corvane_log.csv"
    timeout 300 wine "$dir/uninstall.exe" /S /RemoveUserData
    check "with /RemoveUserData the uninstaller removed the program folder" wait_for 60 gone "$dir"
    check "... the settings folder and the profile's CSV log" \
        wait_for 30 eval 'gone "$appdata/Corvane" && gone "$profile/corvane_log.csv"'
    write_settings

    # Per machine, with /AllUsers.
    dir=$programfiles/Corvane
    timeout 300 wine "$package" /S /AllUsers
    check "/AllUsers installs into Program Files" same_files "$dir"
    check "/AllUsers puts the shortcut in the common Start menu" test -f "$common_menu/Corvane.lnk"
    check "/AllUsers writes the uninstall entry for the machine" installed_entry HKLM Corvane "$dir" "$version"
    uninstall=$(reg_value "HKLM\\$uninstall_key\\Corvane" QuietUninstallString)
    # "C:\...\uninstall.exe" /AllUsers /S: the program between the quotes, then its options.
    exe=${uninstall#\"}
    exe=${exe%%\"*}
    read -ra options <<<"${uninstall##*\"}"
    echo "quiet uninstall: $exe ${options[*]}"
    timeout 300 wine "$exe" "${options[@]}"
    check "the machine's quiet uninstall string removes the folder" wait_for 60 gone "$dir"
    check "... and the shortcut" wait_for 30 gone "$common_menu/Corvane.lnk"
    check "... and the entry" wait_for 30 eval '! key_exists "HKLM\\$uninstall_key\\Corvane"'

    # Per machine with the monitoring service of a site: a loopback target behind a stand-in
    # tracert.exe, every lookup to a closed loopback port.
    loopback_tracert "$helpers"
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
    timeout 300 wine "$package" /S /AllUsers /Service=lab '/ServiceConfig=C:\sites\lab.conf'
    check "/AllUsers /Service=lab sets up corvane-monitor-lab and starts it" wait_for 60 is_running
    check "... and the uninstall entry remembers the site" \
        test "$(reg_value "HKLM\\$uninstall_key\\Corvane" ServiceSite)" = lab
    timeout 300 wine "$package" /S /AllUsers
    check "an upgrade without /Service keeps the site's service, running" wait_for 60 is_running
    timeout 300 wine "$dir/uninstall.exe" /S /AllUsers
    check "the uninstaller stops and removes the service" wait_for 60 eval '[ -z "$(service_state)" ]'
    check "... and the program folder" wait_for 60 gone "$dir"
fi

if [ "$kind" = msi ]; then
    "$packaging/build-msi.sh" 1.0 "$work/old/stage" "$work/old/corvane.msi" >"$work/wixl.log" 2>&1 ||
        { cat "$work/wixl.log"; echo "the older package could not be built"; exit 1; }
    product_code() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }'; }
    old_code=$(product_code "$work/old/corvane.msi")
    new_code=$(product_code "$package")
    dir=$programfiles/Corvane
    lnk=$common_menu/Corvane.lnk
    msiexec() { timeout 300 wine msiexec "$@" >>"$work/msiexec.out" 2>&1; }

    msiexec /i "$(windows_path "$work/old/corvane.msi")" /qn
    check "msiexec /i installs the older package into Program Files" \
        test -f "$dir/stale-from-1.0.txt" -a -f "$dir/corvane.exe"
    write_settings
    msiexec /i "$(windows_path "$package")" /qn
    check "the installed files are those of the release zip" same_files "$dir"
    check "the newer package removed the older one's file" gone "$dir/stale-from-1.0.txt"
    check "the newer package removed the older one's uninstall entry" \
        eval '! key_exists "HKLM\\$uninstall_key\\$old_code"'
    check "the upgrade kept the settings" settings_kept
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
    IFS=. read -r major minor _ <<<"$version"
    check "the uninstall entry $new_code has version $major.${minor:-0}.0 and publisher Corvane" eval \
        '[ "$(reg_value "HKLM\\$uninstall_key\\$new_code" DisplayVersion)" = "$major.${minor:-0}.0" ] &&
         [ "$(reg_value "HKLM\\$uninstall_key\\$new_code" Publisher)" = Corvane ]'
    check "the installed corvane-cli.exe pings 127.0.0.1 with 0.0 loss" pings_loopback "$dir"
    check "the installed corvane.exe shows its window, titled exactly \"$CORVANE_TITLE\"" shows_window "$dir"

    msiexec /x "$(windows_path "$package")" /qn
    check "msiexec /x removed the program folder" wait_for 60 gone "$dir"
    check "msiexec /x removed the shortcut" wait_for 30 gone "$lnk"
    check "msiexec /x removed the uninstall entry" wait_for 30 eval '! key_exists "HKLM\\$uninstall_key\\$new_code"'
    check "msiexec /x kept the settings" settings_kept
    [ $failed -eq 0 ] || { echo "msiexec's output:"; cat "$work/msiexec.out"; }
fi

# The winget manifest beside the installers: what it says of this kind of installer.
manifest=$(dirname "$zip")/winget
python3 - "$manifest" "$kind" "$package" "$version" <<'EOF2' && pass "the winget manifest names this $kind installer with its SHA-256" || fail "the winget manifest names this $kind installer with its SHA-256"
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
