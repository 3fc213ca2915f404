#!/usr/bin/env bash
# filelists.sh STAGE OUT: writes OUT/install.nsh (the File lines for every file under STAGE) and
# OUT/uninstall.nsh (a Delete line for each of them, then the folders, deepest first), so that
# the uninstaller removes exactly what the installer put there and nothing the user added.
set -euo pipefail
stage=$1 out=$2
mkdir -p "$out"
win() { echo "${1//\//\\}"; }
{
    while IFS= read -r -d '' dir; do
        rel=${dir#"$stage"}
        echo "SetOutPath \"\$INSTDIR$(win "$rel")\""
        find "$dir" -maxdepth 1 -type f -print0 | sort -z | while IFS= read -r -d '' f; do
            echo "File \"$f\""
        done
    done < <(find "$stage" -type d -print0 | sort -z)
    echo "SetOutPath \"\$INSTDIR\""
} >"$out/install.nsh"
{
    find "$stage" -type f -print0 | sort -z | while IFS= read -r -d '' f; do
        echo "Delete \"\$INSTDIR\\$(win "${f#"$stage"/}")\""
    done
    find "$stage" -mindepth 1 -type d -print0 | sort -rz | while IFS= read -r -d '' d; do
        echo "RMDir \"\$INSTDIR\\$(win "${d#"$stage"/}")\""
    done
} >"$out/uninstall.nsh"
