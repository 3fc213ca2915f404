#!/usr/bin/env bash
# build-msi.sh VERSION STAGE OUT: the per-machine MSI of the release files in STAGE (corvane.wxs,
# the files listed by wixl-heat). wixl takes the sources relative to the .wxs files, so they are
# gathered in a work folder. VERSION has up to three numbers (2.0 becomes 2.0.0).
set -euo pipefail
version=$1 stage=$(cd "$2" && pwd) out=$3
here=$(cd "$(dirname "$0")" && pwd)
IFS=. read -r major minor patch _ <<<"$version"
version3=$major.${minor:-0}.${patch:-0}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/corvane.wxs" "$here/../../src/app/windows/corvane.ico" "$work/"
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
(cd "$work" && wixl -a x64 -D Version="$version3" -D StageDir=stage -D Win64=yes -D Icon=corvane.ico \
    corvane.wxs files.wxs -o "$out_abs")
