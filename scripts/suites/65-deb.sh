# The Debian package: built by CPack from the deb preset, then checked (contents, fields, lintian) and unpacked
# into a throwaway root, where its orvolimit must limit a file and its library link into a C program.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_DEB_PACKAGES[@]}"
# First only the orvo_installed target, which scripts/run builds too, and an install of it: on a fresh tree
# that fails if the target misses something the install rules need. (cpack itself builds everything.)
build_preset deb orvo_installed >/dev/null
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$ORVO_ROOT/build/deb" --prefix "$stage" >/dev/null \
    || die "cmake --install after building orvo_installed failed: the target misses an installed file"
rm -f "$ORVO_ROOT"/build/deb/orvolimiter_*.deb
(cd "$ORVO_ROOT" && cpack --preset deb >/dev/null) || die "cpack (deb) failed"
packages=("$ORVO_ROOT"/build/deb/orvolimiter_*.deb)
[ -f "${packages[0]}" ] || die "cpack wrote no orvolimiter_*.deb"
bash "$ORVO_ROOT/Tests/package/CheckDebPackage.sh" "${packages[0]}" || die "the Debian package failed its checks"
