#!/usr/bin/env bash
# The bash completion offers orvolimit's options (read from its --help), the values of the options that take a
# fixed set, and file names for everything else.
#   CompletionTest.sh COMPLETION_SCRIPT ORVOLIMIT
set -euo pipefail
script=$1
tool=$2
# shellcheck source=/dev/null
source "$script"
complete -p orvolimit >/dev/null || { echo "the script registers no completion for orvolimit" >&2; exit 1; }

failures=0
# expect WORDS... -- EXPECTED: completing the last of WORDS must offer exactly EXPECTED (sorted).
expect() {
    local words=()
    while [ "$1" != "--" ]; do words+=("$1"); shift; done
    shift
    COMP_WORDS=("$tool" "${words[@]}")
    COMP_CWORD=${#words[@]}
    COMPREPLY=()
    _orvolimit
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    local want
    want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    if [ "$got" != "$want" ]; then
        echo "completing [${words[*]}]: got [$got], expected [$want]" >&2
        failures=$((failures + 1))
    fi
}

expect --pa -- --path
expect --path "" -- 16 24 auto float
expect -b f -- float
expect --sample-format "" -- 16 24 32 double float keep
expect -t "" -- aiff au caf flac mp3 ogg opus rf64 w64 wav
# -t offers what a wrong -t names as the containers orvolimit writes.
mapfile -t writable < <("$tool" -t nosuch in.wav out.wav 2>&1 | sed -n 's/.*; choose \(.*\)$/\1/p' | tr -d ',' | tr ' ' '\n')
[ ${#writable[@]} -ge 5 ] || { echo "a wrong -t names no containers" >&2; exit 1; }
expect --container "" -- "${writable[@]}"
expect --ma -- --make-demo --max-true-peak
expect --preset "" -- atsc-a85 ebu-r128 podcast streaming
expect --js -- --json

# Every option --help lists is offered for a bare "-".
mapfile -t listed < <("$tool" --help | sed -n 's/^ \{1,4\}\(-[^ ]*\).*/\1/p' | tr ',' '\n' | sed 's/[^-A-Za-z0-9].*//')
[ ${#listed[@]} -ge 5 ] || { echo "found only ${listed[*]} in --help" >&2; exit 1; }
expect - -- "${listed[@]}"

# Anything else completes file names.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/song.wav" "$dir/song.flac"
expect "$dir/song." -- "$dir/song.flac" "$dir/song.wav"

[ "$failures" -eq 0 ] || exit 1
echo "completion: ok"
