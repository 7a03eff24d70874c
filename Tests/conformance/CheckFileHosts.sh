#!/usr/bin/env bash
# The conformance table through the hosts that take files: every scenario a file can carry (interleaved stereo,
# no host events) is written as a WAV file, run through the host without latency compensation, and the output
# file's samples must have the table's digest.
#
#   CheckFileHosts.sh orvolimit    orvolimit --raw, every such scenario (16-bit, 24-bit and float)
#   CheckFileHosts.sh lv2apply     the LV2 plugin through lilv's lv2apply, the float scenarios
#
# Environment: ORVO_CONFORMANCE (the runner), ORVO_ORVOLIMIT, ORVO_LV2_DIR (the folder holding
# orvolimiter.lv2). A missing lv2apply skips the test (exit 77) unless ORVO_REQUIRE_LV2_HOSTS=1.
set -euo pipefail

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

host=$1
case "$host" in
orvolimit) ;;
lv2apply)
    if ! command -v lv2apply >/dev/null; then
        [ "${ORVO_REQUIRE_LV2_HOSTS:-0}" = 1 ] && fail "lv2apply is not installed"
        echo "skipped: lv2apply is not installed"
        exit 77
    fi
    ;;
*) fail "unknown host $host" ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-conformance.XXXXXX")
trap 'rm -rf "$work"' EXIT
if [ "$host" = lv2apply ]; then
    # shellcheck source=../plugins/HostChecks.sh
    source "$(dirname "${BASH_SOURCE[0]}")/../plugins/HostChecks.sh"
    # Only the build's bundle and the LV2 bundles the system has: an installed copy must not stand in for it.
    system_bundles=$(lv2_system_bundles "$work/lv2-system-bundles")
    export LV2_PATH="$ORVO_LV2_DIR:$system_bundles"
fi

checked=0
while read -r name bits rate; do
    [ "$host" = lv2apply ] && [ "$bits" != 32 ] && continue
    "$ORVO_CONFORMANCE" --write-wav "$name" "$work/in.wav" || fail "cannot write the input of $name"
    rm -f "$work/out.wav"
    case "$host" in
    orvolimit) "$ORVO_ORVOLIMIT" --raw -q "$work/in.wav" "$work/out.wav" || fail "orvolimit failed on $name" ;;
    lv2apply) lv2apply -i "$work/in.wav" -o "$work/out.wav" urn:orvolimiter:limiter >/dev/null \
        || fail "lv2apply failed on $name" ;;
    esac
    "$ORVO_CONFORMANCE" --check-wav "$name" "$work/out.wav" || fail "$host's output for $name differs"
    checked=$((checked + 1))
done < <("$ORVO_CONFORMANCE" --streams)
[ "$checked" -gt 0 ] || fail "no scenario was checked"
echo "$host: $checked scenarios match the conformance table"
