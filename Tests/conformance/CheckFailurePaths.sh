#!/usr/bin/env bash
# Every conformance check, fed a wrong result, fails: a check that cannot fail proves nothing.
#   - the runner with one table entry spoiled (orvo_conformance_spoiled) exits 1 and names that scenario alone;
#   - --check-wav refuses a flipped sample, the unlimited input, a cut data chunk, other sample bits, a file
#     that is not WAV (1) and a missing file (2), and accepts the host's true output;
#   - CompareTable.cmake fails for a generator whose table differs by one digit, or that fails;
#   - CheckFileHosts.sh fails for a host that compensates the latency, or that writes nothing.
#
# Environment: ORVO_CONFORMANCE, ORVO_CONFORMANCE_SPOILED, ORVO_ORVOLIMIT, ORVO_TABLE_GENERATOR, CMAKE.
set -euo pipefail

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-conformance-fails.XXXXXX")
trap 'rm -rf "$work"' EXIT

# expect STATUS COMMAND...: runs COMMAND, its output in $work/said, and insists on its exit status.
expect() {
    local want=$1 rc=0
    shift
    "$@" >"$work/said" 2>&1 || rc=$?
    [ "$rc" = "$want" ] || { cat "$work/said" >&2; fail "$*: exit $rc, expected $want"; }
}

expect 1 "$ORVO_CONFORMANCE_SPOILED"
[ "$(grep -c '^MISMATCH' "$work/said")" = 1 ] || { cat "$work/said" >&2; fail "not exactly one mismatch"; }
count=$("$ORVO_CONFORMANCE" | sed -n 's/^conformance: \([0-9]*\) of \([0-9]*\) scenarios match.*/\2/p')
grep -q "^conformance: $((count - 1)) of $count scenarios match" "$work/said" || fail "the summary: $(cat "$work/said")"

# One 24-bit stream scenario through orvolimit --raw, then spoiled copies of its output.
read -r name _ < <("$ORVO_CONFORMANCE" --streams | awk '$2 == 24' | head -1)
[ -n "${name:-}" ] || fail "no 24-bit stream scenario"
"$ORVO_CONFORMANCE" --write-wav "$name" "$work/in.wav"
"$ORVO_ORVOLIMIT" --raw -q "$work/in.wav" "$work/out.wav"
expect 0 "$ORVO_CONFORMANCE" --check-wav "$name" "$work/out.wav"
size=$(stat -c %s "$work/out.wav")
# The last byte of the data chunk, flipped.
cp "$work/out.wav" "$work/flipped.wav"
last=$(od -An -tu1 -j $((size - 1)) -N1 "$work/out.wav" | tr -d ' ')
printf "$(printf '\\%03o' $((last ^ 1)))" | dd of="$work/flipped.wav" bs=1 seek=$((size - 1)) conv=notrunc 2>/dev/null
cmp -s "$work/out.wav" "$work/flipped.wav" && fail "the byte was not flipped"
head -c $((size - 3)) "$work/out.wav" >"$work/cut.wav"
"$ORVO_ORVOLIMIT" --raw -q -b 16 "$work/in.wav" "$work/16.wav"
echo "not audio" >"$work/text.wav"
for file in flipped.wav in.wav cut.wav 16.wav text.wav; do
    expect 1 "$ORVO_CONFORMANCE" --check-wav "$name" "$work/$file"
    grep -q "^MISMATCH $name" "$work/said" || fail "$file: $(cat "$work/said")"
done
expect 2 "$ORVO_CONFORMANCE" --check-wav "$name" "$work/missing.wav"

# The committed table against generators that give another.
table=$here/ConformanceTable.inc
printf '#!/bin/sh\n"%s" | sed "1,/[0-9a-f]\\{64\\}/ s/\\([0-9a-f]\\)\\"/x\\"/"\n' "$ORVO_TABLE_GENERATOR" >"$work/one-off"
printf '#!/bin/sh\n"%s"\nexit 1\n' "$ORVO_TABLE_GENERATOR" >"$work/failing"
chmod +x "$work/one-off" "$work/failing"
"$work/one-off" | cmp -s - "$table" && fail "the one-off generator gives the committed table"
expect 0 "$CMAKE" -DGENERATOR="$ORVO_TABLE_GENERATOR" -DTABLE="$table" -DOUTPUT="$work/table.inc" \
    -P "$here/CompareTable.cmake"
for generator in one-off failing; do
    expect 1 "$CMAKE" -DGENERATOR="$work/$generator" -DTABLE="$table" -DOUTPUT="$work/table.inc" \
        -P "$here/CompareTable.cmake"
done

# Hosts that do not write what the table says.
printf '#!/bin/sh\nshift\nexec "%s" "$@"\n' "$ORVO_ORVOLIMIT" >"$work/compensating"
printf '#!/bin/sh\nexit 0\n' >"$work/silent"
chmod +x "$work/compensating" "$work/silent"
for host in compensating silent; do
    expect 1 env ORVO_ORVOLIMIT="$work/$host" bash "$here/CheckFileHosts.sh" orvolimit
done
echo "every conformance check fails on a wrong result"
