#!/usr/bin/env bash
# scripts/run FILE... with the built orvolimit: results beside each input, --force passed through, a re-run
# refusing without it, and earlier results skipped rather than limited again.
set -euo pipefail
run=$1
export ORVO_TOOL=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$ORVO_TOOL" -q --make-demo "$dir/song one.wav"
cp "$dir/song one.wav" "$dir/-dash.wav"
"$run" "$dir/song one.wav" "$dir/-dash.wav" >/dev/null || fail "first run"
[ -f "$dir/song one.limited.wav" ] && [ -f "$dir/-dash.limited.wav" ] || fail "results missing: $(ls "$dir")"

if "$run" "$dir/song one.wav" >/dev/null 2>"$dir/err"; then fail "re-run without --force succeeded"; fi
grep -q "already exists (use --force" "$dir/err" || fail "re-run message: $(cat "$dir/err")"

for force in -f --force; do
    "$run" "$force" "$dir/song one.wav" "$dir/song one.limited.wav" >/dev/null 2>"$dir/err" ||
        fail "$force: $(cat "$dir/err")"
    grep -q "note: skipping $dir/song one.limited.wav: it is already a limited result" "$dir/err" ||
        fail "no note for the earlier result: $(cat "$dir/err")"
done
[ ! -e "$dir/song one.limited.limited.wav" ] || fail "a result was limited again"
echo "scripts/run: ok"
