# The Debian package: built by CPack from the deb preset, then checked (contents, fields, lintian) and unpacked
# into a throwaway root, where its orvolimit must limit a file and its library link into a C program.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_DEB_PACKAGES[@]}"
build_preset deb >/dev/null
rm -f "$ORVO_ROOT"/build/deb/orvolimiter_*.deb
(cd "$ORVO_ROOT" && cpack --preset deb >/dev/null) || die "cpack (deb) failed"
packages=("$ORVO_ROOT"/build/deb/orvolimiter_*.deb)
[ -f "${packages[0]}" ] || die "cpack wrote no orvolimiter_*.deb"
bash "$ORVO_ROOT/Tests/package/CheckDebPackage.sh" "${packages[0]}" || die "the Debian package failed its checks"
