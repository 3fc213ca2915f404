#!/usr/bin/env bash
# Signing of the Windows release: scripts/package-windows with a throwaway self-signed code-signing
# certificate made here (openssl; a PKCS#12 file and a password file) into a folder of the test's
# own; osslsigncode verify (trusting that certificate) accepts corvane.exe and corvane-cli.exe (in
# the zip), the setup program and the MSI, and the signed setup program still installs under Wine
# (its own integrity check passes). The unsigned release beside ZIP has no signature, and the
# script said plainly which run signed.
# usage: signing_test.sh ZIP SOURCE_DIR BUILD_DIR
set -uo pipefail
zip=$1 source=$2 build=$3

. "$(dirname "$0")/checks.sh"

work=$(mktemp -d /tmp/corvane-signing-XXXXXX)
cleanup() {
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

printf 'throwaway-%s\n' "$RANDOM$RANDOM" >"$work/password"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
    -subj "/CN=Corvane test signer" -addext "extendedKeyUsage=codeSigning" 2>"$work/openssl.log" &&
    openssl pkcs12 -export -inkey "$work/key.pem" -in "$work/cert.pem" -out "$work/signer.p12" \
        -passout "file:$work/password" 2>>"$work/openssl.log" ||
    { cat "$work/openssl.log"; echo "the test certificate could not be made"; exit 1; }

CORVANE_WIN_GUI_BUILD=$build CORVANE_DIST=$work/dist CORVANE_SIGN_PKCS12=$work/signer.p12 \
    CORVANE_SIGN_PASSWORD_FILE=$work/password "$source/scripts/package-windows" >"$work/package.out" 2>&1
rc=$?
check "scripts/package-windows with CORVANE_SIGN_PKCS12 succeeds (exit $rc)" test $rc = 0
check "... and names what it signed" grep -q '^Signed with .*corvane.exe corvane-cli.exe corvane-setup-helper.exe .*setup-x64.exe .*x64.msi' "$work/package.out"
[ $rc = 0 ] || tail -n 30 "$work/package.out"

signed_zip=$(tail -n 1 "$work/package.out")
base=${signed_zip%-windows-x64.zip}
python3 -m zipfile -e "$signed_zip" "$work/unzipped" 2>/dev/null
release=$(echo "$work"/unzipped/corvane-*-windows-x64)
verified() {
    osslsigncode verify -in "$1" -CAfile "$work/cert.pem" >"$work/verify.out" 2>&1 ||
        { tail -n 5 "$work/verify.out"; return 1; }
    grep -q 'Signature verification: ok' "$work/verify.out" && grep -q 'Corvane test signer' "$work/verify.out"
}
for f in "$release/corvane.exe" "$release/corvane-cli.exe" "$base-setup-x64.exe" "$base-x64.msi"; do
    check "osslsigncode verify accepts the signature of $(basename "$f")" verified "$f"
done
unsigned=${zip%-windows-x64.zip}-setup-x64.exe
check "the release built without a certificate carries no signature ($(basename "$unsigned"))" \
    eval '! osslsigncode verify -in "$unsigned" >/dev/null 2>&1'

fresh_wine_prefix "$work/prefix" || exit 1
timeout 300 wine "$base-setup-x64.exe" /S
rc=$?
installed=$(unix_path "$(wine cmd /c echo %LOCALAPPDATA% 2>/dev/null | tr -d '\r')")/Programs/Corvane
check "the signed setup program installs silently (exit $rc)" eval '[ $rc = 0 ] && cmp -s "$installed/corvane.exe" "$release/corvane.exe"'

echo "signing test: $passed passed, $failed failed"
[ $failed -eq 0 ]
