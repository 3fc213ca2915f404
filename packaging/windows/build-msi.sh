#!/usr/bin/env bash
# build-msi.sh VERSION STAGE HELPER OUT: the per-machine MSI of the release files in STAGE
# (corvane.wxs, the files listed by wixl-heat) with the setup helper HELPER in its Binary table.
# wixl takes the sources relative to the .wxs files, so they are gathered in a work folder.
# VERSION has up to three numbers (2.0 becomes 2.0.0). CORVANE_PUBLISHER names the manufacturer.
set -euo pipefail
version=$1 stage=$(cd "$2" && pwd) helper=$3 out=$4
here=$(cd "$(dirname "$0")" && pwd)
IFS=. read -r major minor patch _ <<<"$version"
version3=$major.${minor:-0}.${patch:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/corvane.wxs" "$here/../../src/app/windows/corvane.ico" "$work/"
cp "$helper" "$work/corvane-setup-helper.exe"
ln -s "$stage" "$work/stage"
(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) |
    wixl-heat -p "" --component-group ReleaseFiles --var var.StageDir --directory-ref INSTALLDIR --win64 \
        >"$work/files.wxs"
# A folder that holds only folders (licenses) gets no component from wixl-heat, and Windows
# Installer would leave it behind, empty: give each such folder one that removes it.
python3 - "$work/files.wxs" <<'PY'
import sys, uuid
import xml.etree.ElementTree as ET
ns = "http://schemas.microsoft.com/wix/2006/wi"
ET.register_namespace("", ns)
tree = ET.parse(sys.argv[1])
group = tree.find(f".//{{{ns}}}ComponentGroup")
parent = {c: p for p in tree.iter() for c in p}
def path(d):
    names = []
    while d is not None and d.tag == f"{{{ns}}}Directory":
        names.insert(0, d.get("Name"))
        d = parent.get(d)
    return "/".join(names)
for d in list(tree.iter(f"{{{ns}}}Directory")):
    if d.find(f"{{{ns}}}Component") is not None:
        continue
    cid = "rm" + d.get("Id")
    guid = str(uuid.uuid5(uuid.NAMESPACE_URL, "corvane-msi-folder:" + path(d))).upper()
    c = ET.SubElement(d, f"{{{ns}}}Component", Id=cid, Guid=guid, Win64="$(var.Win64)")
    ET.SubElement(c, f"{{{ns}}}CreateFolder")
    ET.SubElement(c, f"{{{ns}}}RemoveFolder", Id="f" + cid, On="uninstall")
    ET.SubElement(group, f"{{{ns}}}ComponentRef", Id=cid)
tree.write(sys.argv[1], encoding="utf-8", xml_declaration=True)
PY
out_abs=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
(cd "$work" && wixl -a x64 -D Version="$version3" -D Publisher="${CORVANE_PUBLISHER:-Corvane}" -D StageDir=stage \
    -D Win64=yes -D Icon=corvane.ico corvane.wxs files.wxs -o "$out_abs")

# What wixl has no element for, through msibuild's SQL and table import.
sql() { msibuild "$out_abs" -q "$1" || { echo "msibuild: $1" >&2; exit 1; }; }
# A rebuild of the same version upgrades the installed package (the upgrade row's maximum
# version included: msidbUpgradeAttributesMigrateFeatures | VersionMaxInclusive), so one entry
# stays. Attributes is part of the table's key: the row is replaced.
upgrade_code=$(msiinfo export "$out_abs" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" { print $2 }')
sql "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
sql "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version3', 513, 'WIX_UPGRADE_DETECTED')"
# The program folder at the end of the machine's Path, that part removed again on uninstall.
sql "CREATE TABLE \`Environment\` (\`Environment\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) LOCALIZABLE, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`Environment\`)"
sql "INSERT INTO \`Environment\` (\`Environment\`, \`Name\`, \`Value\`, \`Component_\`) VALUES ('ProgramOnPath', '=-*PATH', '[~];[INSTALLDIR]', 'ProgramFolder')"
# The setup helper in the Binary table (imported with its stream from Binary/).
mkdir -p "$work/idt/Binary"
cp "$helper" "$work/idt/Binary/SetupHelper.ibd"
printf 'Name\tData\r\ns72\tv0\r\nBinary\tName\r\nSetupHelper\tSetupHelper.ibd\r\n' >"$work/idt/Binary.idt"
(cd "$work/idt" && msibuild "$out_abs" -i Binary.idt) || { echo "msibuild: the Binary table" >&2; exit 1; }
# The custom actions: type 51 sets a property (a value given on the command line wins over the
# remembered one); type 2 runs the helper from the Binary table, immediate (as the user who runs
# msiexec, who is an administrator for this per-machine package), +64 when its exit code is
# ignored. prepare runs before InstallValidate (before anything, the earlier version too, is
# removed); with no or basic UI (UILevel 2 or 3, /qn or /qb) it does not ask and fails the
# install when Corvane runs. The firewall rule goes after the files; the services stopped for
# the upgrade start again last. The folder ends in a backslash, which would escape the closing
# quote of a command-line word: "[INSTALLDIR]." names the same folder.
action() { sql "INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Source\`, \`Target\`) VALUES ('$1', $2, '$3', '$4')"; }
step() { sql "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('$1', '$2', $3)"; }
action UseRememberedDir 51 INSTALLDIR '[REMEMBERED_DIR]'
action UseRememberedPort 51 FIREWALLPORT '[REMEMBERED_PORT]'
action PrepareQuiet 2 SetupHelper 'prepare "[INSTALLDIR]." --quiet'
action PrepareAsk 2 SetupHelper 'prepare "[INSTALLDIR]."'
action RemoveRunValue 66 SetupHelper 'remove-run "[INSTALLDIR]."'
action FirewallRemove 66 SetupHelper 'firewall remove'
action FirewallAdd 2 SetupHelper 'firewall add [FIREWALLPORT]'
action ResumeServices 66 SetupHelper 'resume'
step UseRememberedDir 'REMEMBERED_DIR AND NOT INSTALLDIR' 51
step UseRememberedPort 'REMEMBERED_PORT AND NOT FIREWALLPORT' 52
step PrepareQuiet 'NOT UPGRADINGPRODUCTCODE AND UILevel < 4' 1010
step PrepareAsk 'NOT UPGRADINGPRODUCTCODE AND UILevel >= 4' 1011
step RemoveRunValue 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE' 1012
step FirewallRemove 'REMOVE="ALL" AND NOT UPGRADINGPRODUCTCODE AND FIREWALLPORT' 1013
step RemoveEnvironmentStrings '' 3300
step WriteEnvironmentStrings '' 5200
step FirewallAdd 'FIREWALLPORT AND NOT REMOVE="ALL"' 6601
step ResumeServices 'NOT REMOVE="ALL"' 6602
