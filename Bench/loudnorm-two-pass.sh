#!/usr/bin/env bash
# ffmpeg's two-pass loudnorm in linear mode, the way its users bring a file to -14 LUFS, -1 dBTP: a first pass that
# measures, a second that applies one gain from those figures.
#   Bench/loudnorm-two-pass.sh INPUT OUTPUT
set -euo pipefail
input=$1
output=$2
report=$(ffmpeg -nostdin -hide_banner -nostats -i "$input" -af loudnorm=I=-14:TP=-1:print_format=json -f null - 2>&1 |
    sed -n '/^{/,/^}/p')
value() { sed -n "s/.*\"$1\" *: *\"\([^\"]*\)\".*/\1/p" <<<"$report"; }
filter="loudnorm=I=-14:TP=-1:measured_I=$(value input_i):measured_TP=$(value input_tp):measured_LRA=$(value input_lra)"
filter+=":measured_thresh=$(value input_thresh):offset=$(value target_offset):linear=true"
# loudnorm works at 192 kHz; the output goes back to the input's rate and 24 bits, as orvolimit's does.
ffmpeg -nostdin -y -hide_banner -nostats -loglevel error -i "$input" -af "$filter" -ar 48000 -c:a pcm_s24le "$output"
