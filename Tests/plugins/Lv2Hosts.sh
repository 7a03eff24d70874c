#!/usr/bin/env bash
# Runs the built LV2 bundle in hosts that nobody here wrote, and compares their output with orvolimit's.
#
#   Lv2Hosts.sh info | validate | install | pipewire CONF | lv2apply RATE MODE | ffmpeg RATE MODE |
#               gstreamer RATE MODE
#   (MODE: limit or bypass; CONF: the filter-chain configuration the README shows)
#
# Environment: ORVO_LV2_DIR (the folder holding orvolimiter.lv2), ORVO_WAVTOOL (orvo_wavtool), ORVO_ORVOLIMIT
# (the orvolimit binary, for the comparisons), ORVO_BUILD_DIR and ORVO_LV2_INSTALL_DIR (for install). A missing
# host tool skips the test (exit 77) unless ORVO_REQUIRE_LV2_HOSTS=1, which makes it a failure.
set -euo pipefail

URI=urn:orvolimiter:limiter
BUNDLE="$ORVO_LV2_DIR/orvolimiter.lv2"
# shellcheck source=HostChecks.sh
source "$(dirname "${BASH_SOURCE[0]}")/HostChecks.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-lv2.XXXXXX")
daemon=
cleanup() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# Only the build's bundle and the LV2 bundles the system has: an installed copy must not stand in for it.
system_bundles=$(lv2_system_bundles "$work/lv2-system-bundles")
export LV2_PATH="$ORVO_LV2_DIR:$system_bundles"

# reference IN OUT MODE: orvolimit on the float path with the raw (uncompensated) delay.
reference() {
    local bypass=()
    [ "$3" = bypass ] && bypass=(--bypass)
    "$ORVO_ORVOLIMIT" --path float --raw --quiet --force "${bypass[@]}" "$1" "$2" || fail "orvolimit failed"
}

# input RATE MODE: 2.5 seconds of the test programme at RATE, and orvolimit's output for it.
input() {
    "$ORVO_WAVTOOL" generate "$work/in.wav" "$1" $(($1 * 5 / 2)) || fail "cannot write the test input"
    reference "$work/in.wav" "$work/expected.wav" "$2"
}

enabled_value() { [ "$1" = bypass ] && echo 0 || echo 1; }
# The plugin delays bypassed audio by its latency, which orvolimit's bypass does not: frames to shift by.
delay_of() { [ "$1" = bypass ] && echo 131 || echo 0; }

check=${1:-}
case "$check" in
info)
    need lv2info
    lv2info "$URI" >"$work/info" 2>&1 || { cat "$work/info" >&2; fail "lv2info does not find $URI"; }
    grep -qF "Binary:            file://$BUNDLE/orvolimiter.so" "$work/info" || fail "lv2info lists another binary"
    grep -qE 'Class: +Limiter Plugin' "$work/info" || fail "not listed as a limiter"
    grep -qE 'Has latency: +yes, reported by port 6' "$work/info" || fail "latency port not recognised"
    grep -qF "http://lv2plug.in/ns/lv2core#hardRTCapable" "$work/info" || fail "not marked hard real-time capable"
    # Hosts show the maintainer as the author; without one they say "no author".
    grep -qE 'Author: +OrvoLimiter developers$' "$work/info" || fail "no author (doap:maintainer) listed"
    # The enabled port is an Off/On choice, not a slider from 0 to 1.
    grep -A3 'Scale Points:' "$work/info" | tr -d '\t' | sort | grep -qzF '0 = "Off"
1 = "On"' || fail "the enabled port has no Off and On scale points"
    # One line per port: index, symbol, kind, direction, designation, default.
    ports=$(awk '
        function name(uri) { sub(/.*#/, "", uri); return uri }
        /^\tPort [0-9]+:/ { if (n != "") print n, s, k, r, d, v; n = $2; sub(":", "", n); s = k = r = d = v = "-" }
        /Symbol:/ { s = $2 }
        /#(Input|Output)Port/ { r = name($NF) }
        /#(Audio|Control)Port/ { k = name($NF) }
        /Designation:/ { d = name($2) }
        /Default:/ { v = $2 }
        END { if (n != "") print n, s, k, r, d, v }' "$work/info")
    expected='0 in_l AudioPort InputPort left -
1 in_r AudioPort InputPort right -
2 out_l AudioPort OutputPort left -
3 out_r AudioPort OutputPort right -
4 enabled ControlPort InputPort enabled 1.000000
5 fade_time ControlPort InputPort - 200.000000
6 latency ControlPort OutputPort latency -
7 gain_reduction ControlPort OutputPort - 0.000000'
    [ "$ports" = "$expected" ] || fail "ports differ; lv2info lists:
$ports
expected:
$expected"
    ;;
validate)
    need lv2_validate sord_validate
    lv2_validate "$BUNDLE/manifest.ttl" "$BUNDLE/orvolimiter.ttl" >"$work/log" 2>&1 \
        || { cat "$work/log" >&2; fail "the bundle's Turtle does not validate"; }
    grep -E '^Found 0 errors' "$work/log" || { cat "$work/log" >&2; fail "lv2_validate reports errors"; }
    ;;
install)
    need lv2info lv2apply
    # Staged with DESTDIR, so even an absolute install folder stays inside the test's own directory.
    DESTDIR="$work/stage" cmake --install "$ORVO_BUILD_DIR" --prefix /usr/local --component lv2 >"$work/log" \
        || { cat "$work/log" >&2; fail "cmake --install failed"; }
    case "$ORVO_LV2_INSTALL_DIR" in
    /*) installed="$work/stage$ORVO_LV2_INSTALL_DIR" ;;
    *) installed="$work/stage/usr/local/$ORVO_LV2_INSTALL_DIR" ;;
    esac
    for file in manifest.ttl orvolimiter.ttl orvolimiter.so; do
        [ -f "$installed/orvolimiter.lv2/$file" ] || fail "$file is not installed in $installed/orvolimiter.lv2"
    done
    # The installed bundle works on its own, without the build tree.
    export LV2_PATH="$installed:$system_bundles"
    lv2info "$URI" | grep -qF "file://$installed/orvolimiter.lv2/orvolimiter.so" \
        || fail "lv2info does not find the installed bundle"
    "$ORVO_WAVTOOL" generate "$work/in.wav" 48000 4800 || fail "cannot write the test input"
    lv2apply -i "$work/in.wav" -o "$work/out.wav" "$URI" || fail "lv2apply cannot run the installed plugin"
    ;;
pipewire)
    need pipewire pw-dump
    # A private PipeWire daemon (its own runtime and configuration folders, no D-Bus, no devices) with the
    # configuration as a drop-in, as a user would install it. No session manager runs, so no audio is routed:
    # this checks that PipeWire's filter-chain loads the plugin and makes its sink with the plugin's controls.
    export XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
    unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    mkdir -p "$XDG_CONFIG_HOME/pipewire/orvo-test.conf.d"
    cp "$2" "$XDG_CONFIG_HOME/pipewire/orvo-test.conf.d/"
    cat >"$XDG_CONFIG_HOME/pipewire/orvo-test.conf" <<'CONF'
context.properties = { core.daemon = true core.name = pipewire-0 support.dbus = false }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert support.* = support/libspa-support }
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-access }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
]
CONF
    pipewire -c orvo-test.conf >"$work/daemon.log" 2>&1 &
    daemon=$!
    for _ in $(seq 50); do
        kill -0 "$daemon" 2>/dev/null || { cat "$work/daemon.log" >&2; fail "pipewire stopped"; }
        timeout 5 pw-dump >"$work/dump.json" 2>/dev/null && grep -q effect_input.orvolimiter "$work/dump.json" && break
        sleep 0.2
    done
    grep -q '"node.name": "effect_input.orvolimiter"' "$work/dump.json" \
        || { cat "$work/daemon.log" >&2; fail "no OrvoLimiter sink in PipeWire"; }
    grep -q '"name": "limiter:fade_time"' "$work/dump.json" || fail "the plugin's controls are missing in PipeWire"
    ;;
lv2apply)
    need lv2apply
    input "$2" "$3"
    lv2apply -i "$work/in.wav" -o "$work/out.wav" -c enabled "$(enabled_value "$3")" "$URI" \
        || fail "lv2apply failed"
    "$ORVO_WAVTOOL" compare "$work/expected.wav" "$work/out.wav" "$(delay_of "$3")" \
        || fail "lv2apply's output differs from orvolimit's"
    ;;
ffmpeg)
    need ffmpeg
    input "$2" "$3"
    # ffmpeg splits filter options at ':', so the URI's colons are escaped; pcm_f32le keeps the samples float.
    ffmpeg -nostdin -hide_banner -loglevel error -i "$work/in.wav" \
        -af "lv2=p=urn\\\\:orvolimiter\\\\:limiter:c=enabled=$(enabled_value "$3")" \
        -c:a pcm_f32le "$work/out.wav" || fail "ffmpeg failed"
    "$ORVO_WAVTOOL" compare "$work/expected.wav" "$work/out.wav" "$(delay_of "$3")" \
        || fail "ffmpeg's output differs from orvolimit's"
    ;;
gstreamer)
    need gst-launch-1.0
    input "$2" "$3"
    # A registry of its own: GStreamer caches which LV2 plugins it found, and a cache made with another LV2_PATH
    # would not have this bundle. In limit mode the enabled property is left at its default, which must be on.
    export GST_REGISTRY="$work/gst-registry.bin"
    # GStreamer makes the Off/On port an enum property; it must start on, as the port's default says.
    gst-inspect-1.0 urn-orvolimiter-limiter >"$work/inspect" 2>&1 || { cat "$work/inspect" >&2; fail "gst-inspect-1.0 failed"; }
    grep -A2 -E '^ +enabled +:' "$work/inspect" | grep -qF 'Default: 1, "On"' \
        || { cat "$work/inspect" >&2; fail "GStreamer's enabled property does not start on"; }
    enabled=()
    [ "$3" = bypass ] && enabled=(enabled=0)
    gst-launch-1.0 -q filesrc location="$work/in.wav" ! wavparse ! audioconvert \
        ! urn-orvolimiter-limiter "${enabled[@]}" ! audioconvert ! audio/x-raw,format=F32LE ! wavenc \
        ! filesink location="$work/out.wav" || fail "gst-launch-1.0 failed"
    "$ORVO_WAVTOOL" compare "$work/expected.wav" "$work/out.wav" "$(delay_of "$3")" \
        || fail "GStreamer's output differs from orvolimit's"
    ;;
*)
    echo "usage: $0 info | validate | install | pipewire CONF | lv2apply RATE MODE | ffmpeg RATE MODE |" \
        "gstreamer RATE MODE" >&2
    exit 2
    ;;
esac
