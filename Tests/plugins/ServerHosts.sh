#!/usr/bin/env bash
# Runs the plugin where audio servers run it: a private PipeWire and WirePlumber, started here under
# dbus-run-session with runtime, home and configuration folders in a temporary directory, a null sink as the
# only device, and stopped again on exit whatever happens. Every comparison is bit for bit with orvolimit.
#
#   ServerHosts.sh system    orvolimit-system enable, audio played into the default output and recorded from the
#                            null sink equals orvolimit --raw --path float once the recording's offset (found
#                            from the signal) is removed; the limiter bypassed through pw-cli passes the input;
#                            status while playing says audio flows; disable gives everything back
#   ServerHosts.sh nofail    the drop-in with the plugin missing from LV2_PATH: PipeWire stays up, and
#                            orvolimit-system enable and status say the limiter is not loaded
#   ServerHosts.sh jalv      jalv under pw-jack, wired with pw-link between a second null sink that a player
#                            plays into and the null sink
#   ServerHosts.sh noserver  orvolimit-system with no PipeWire running and with hostile folders: every exit
#                            has its documented status and a message, and it writes only files of its own
#
# Environment: ORVO_BUILD_DIR (a configured build with the plugin, installed from here), ORVO_LV2_INSTALL_DIR,
# ORVO_WAVTOOL, ORVO_ORVOLIMIT. A missing tool skips (exit 77) unless ORVO_REQUIRE_LV2_HOSTS=1 makes it a failure.
set -euo pipefail

SINK=effect_input.orvolimiter
NULL_SINK=orvo-null-sink
SOURCE_SINK=orvo-source-sink # the jalv check's: what the player plays into
RATE=48000

# shellcheck source=HostChecks.sh
source "$(dirname "${BASH_SOURCE[0]}")/HostChecks.sh"

# Stops every process this test started, by the ids it wrote down, and waits until they are gone.
stop_pids() {
    local file=$1 pid
    [ -f "$file" ] || return 0
    for pid in $(cat "$file"); do kill "$pid" 2>/dev/null || true; done
    for _ in $(seq 50); do
        local alive=0
        for pid in $(cat "$file"); do kill -0 "$pid" 2>/dev/null && alive=1; done
        [ "$alive" = 0 ] && break
        sleep 0.1
    done
    for pid in $(cat "$file"); do kill -9 "$pid" 2>/dev/null || true; done
    : >"$file"
}

# The outer run: a temporary directory, removed with every server in it on exit, and the check itself inside
# its own D-Bus session.
if [ "${1:-}" != inner ] && [ "${1:-}" != restart ]; then
    check=${1:-}
    case "$check" in
    noserver) need pw-cli wpctl dbus-run-session ;;
    system | nofail) need pipewire wireplumber wpctl pw-cli pw-play pw-record dbus-run-session ;;
    jalv) need pipewire wireplumber pw-cli pw-link pw-play pw-record pw-jack jalv dbus-run-session ;;
    *)
        echo "usage: $0 system | nofail | jalv | noserver" >&2
        exit 2
        ;;
    esac
    start=$(date +%s%N)
    work=$(mktemp -d "${TMPDIR:-/tmp}/orvo-servers.XXXXXX")
    cleanup() {
        stop_pids "$work/pids"
        rm -rf "$work"
    }
    trap cleanup EXIT
    trap 'exit 130' INT TERM
    : >"$work/pids"
    status=0
    ORVO_SERVER_WORK=$work dbus-run-session -- bash "$0" inner "$check" 2> >(grep -v 'Failed to set fd limit' >&2) \
        || status=$?
    elapsed=$((($(date +%s%N) - start) / 1000000))
    printf '%s: %d.%03d s wall time\n' "$check" $((elapsed / 1000)) $((elapsed % 1000))
    exit "$status"
fi

work=$ORVO_SERVER_WORK
export XDG_RUNTIME_DIR=$work/run HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config XDG_STATE_HOME=$HOME/.local/state
unset PIPEWIRE_REMOTE PIPEWIRE_CONFIG_DIR PIPEWIRE_RUNTIME_DIR PULSE_SERVER JACK_DEFAULT_SERVER

node_id() {
    timeout 5 pw-cli ls Node 2>/dev/null | awk -v want="node.name = \"$1\"" '
        $1 == "id" { id = $2; sub(",", "", id) }
        index($0, want) { print id; exit }'
}
default_sink() {
    timeout 5 wpctl inspect @DEFAULT_AUDIO_SINK@ 2>/dev/null | awk -F'"' '/ node\.name = / { print $2; exit }'
}
wait_for() {
    for _ in $(seq 100); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
server_up() { timeout 2 pw-cli info 0 >/dev/null 2>&1; }
has_default() { [ -n "$(default_sink)" ]; }
node_exists() { [ -n "$(node_id "$1")" ]; }
# ports_exist PORT...: every named port (node:port) is there. A node appears before its ports do.
ports_exist() {
    local listed port
    listed=$(timeout 5 pw-link --output --input 2>/dev/null) || return 1
    for port; do grep -qxF "$port" <<<"$listed" || return 1; done
}
# linked OUTPUT INPUT: the link between the two ports exists. (awk reads the whole listing: a reader that stops
# early could end pw-link by SIGPIPE, which pipefail counts as a failure.)
linked() {
    timeout 5 pw-link --links 2>/dev/null | awk -v from="$1" -v to="$2" '
        /^[^ ]/ { under = $0 == from; next }
        under && $1 == "|->" && $2 == to { found = 1 }
        END { exit !found }'
}

# Starts PipeWire and WirePlumber with the configuration in XDG_CONFIG_HOME and waits until WirePlumber has
# chosen a default output. Their ids go into the file the outer run cleans up from.
start_servers() {
    pipewire >>"$work/pipewire.log" 2>&1 &
    echo $! >>"$work/pids"
    echo $! >"$work/pipewire.pid"
    wait_for server_up || { cat "$work/pipewire.log" >&2; fail "PipeWire did not start"; }
    wireplumber >>"$work/wireplumber.log" 2>&1 &
    echo $! >>"$work/pids"
    wait_for has_default || { cat "$work/wireplumber.log" >&2; fail "WirePlumber chose no default output"; }
}

if [ "$1" = restart ]; then
    # What orvolimit-system runs to restart the servers: here it stands in for systemctl --user restart.
    stop_pids "$work/pids"
    start_servers
    exit 0
fi

check=$2
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
# A quantum of 2048 frames (43 ms) instead of 1024: the graph runs on a timer, and a cycle that a loaded
# machine does not finish in time loses audio; the limiter's output does not depend on the block size.
cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/null-sink.conf" <<CONF
context.properties = {
    default.clock.quantum     = 2048
    default.clock.min-quantum = 2048
}
context.objects = [
    { factory = adapter
        args = {
            factory.name   = support.null-audio-sink
            node.name      = $NULL_SINK
            media.class    = Audio/Sink
            audio.position = [ FL FR ]
            object.linger  = true
        }
    }
]
CONF

# The project as a user installs it, staged in the test's own directory.
stage=$work/stage
DESTDIR=$stage cmake --install "$ORVO_BUILD_DIR" --prefix /usr/local --component lv2 >"$work/install.log" \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
case "$ORVO_LV2_INSTALL_DIR" in
/*) lv2_dir=$stage$ORVO_LV2_INSTALL_DIR ;;
*) lv2_dir=$stage/usr/local/$ORVO_LV2_INSTALL_DIR ;;
esac
system=$stage/usr/local/bin/orvolimit-system
[ -x "$system" ] || fail "orvolimit-system is not installed"
# Only the staged bundle: a plugin the machine has installed (the project's own package puts one in
# /usr/lib/lv2) must not stand in for it, nor make the missing plugin of nofail appear.
export LV2_PATH=$lv2_dir
ORVOLIMIT_SYSTEM_RESTART="bash $(printf '%q' "$0") restart"
export ORVOLIMIT_SYSTEM_RESTART

# A programme between two seconds of silence: the servers' streams ramp their volume when they start and stop,
# and the limiter's state settles in silence, so a fresh orvolimit run starts from the same state.
"$ORVO_WAVTOOL" generate "$work/in.wav" "$RATE" $((RATE * 2)) "$RATE" || fail "cannot write the test input"
"$ORVO_ORVOLIMIT" --path float --raw --quiet --force "$work/in.wav" "$work/expected.wav" || fail "orvolimit failed"

# record_play OUT [PLAYER PROPERTIES]: records the null sink's output while pw-play plays the test input.
recorder=
recording=
start_recording() {
    recording=$1
    pw-record --target "$NULL_SINK" -P '{ stream.capture.sink = true node.name = orvo-test-rec }' --format f32 \
        --rate "$RATE" --channels 2 "$1" 2>>"$work/record.log" &
    recorder=$!
    echo "$recorder" >>"$work/pids"
    wait_for node_exists orvo-test-rec || fail "pw-record did not start"
}
# Called once the player has ended: what it played left the graph in a cycle that is over. The recorder writes
# in order, so once the file has grown by a fifth of a second more, every frame of those cycles is in it.
recorded_bytes() { stat -c %s "$recording"; }
grown_to() { [ "$(recorded_bytes)" -ge "$1" ]; }
stop_recording() {
    wait_for grown_to $(($(recorded_bytes) + RATE * 8 / 5)) || fail "the recording stopped growing"
    kill -INT "$recorder"
    wait "$recorder" || true
    recorder=
}

case "$check" in
system)
    start_servers
    [ "$(default_sink)" = "$NULL_SINK" ] || fail "the null sink is not the default output"
    rc=0
    "$system" status >"$work/status" || rc=$?
    [ "$rc" = 3 ] || { cat "$work/status" >&2; fail "status before enable: exit $rc, expected 3"; }

    rc=0
    "$system" start 2>/dev/null || rc=$?
    [ "$rc" = 1 ] || fail "an unknown command: exit $rc, expected 1"
    "$system" --help | grep -q "^Usage: orvolimit-system enable | disable | status" || fail "--help"

    "$system" enable || fail "orvolimit-system enable failed"
    [ -f "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/orvolimiter.conf" ] || fail "no drop-in installed"
    [ "$(default_sink)" = "$SINK" ] || fail "the limiter is not the default output after enable"
    # Enabling again changes nothing, and must not make disable hand the default output to the limiter itself.
    "$system" enable >/dev/null || fail "orvolimit-system enable (again) failed"
    [ "$(default_sink)" = "$SINK" ] || fail "the limiter is not the default output after enabling again"

    start_recording "$work/limited.wav"
    pw-play "$work/in.wav" &
    player=$!
    sleep 1.5 # into the programme
    "$system" status >"$work/status" || { cat "$work/status" >&2; fail "status while playing failed"; }
    wait "$player" || fail "pw-play failed"
    stop_recording
    grep -qx "audio: flowing through the limiter" "$work/status" \
        || { cat "$work/status" >&2; fail "status does not see the audio flowing"; }
    "$ORVO_WAVTOOL" align "$work/expected.wav" "$work/limited.wav" \
        || fail "the audio routed through the limiter differs from orvolimit's"

    # Bypassed through the node's controls, as a user would from pw-cli: the input comes out untouched.
    pw-cli set-param "$(node_id "$SINK")" Props '{ params = [ "limiter:enabled" 0.0 ] }' >/dev/null \
        || fail "pw-cli set-param failed"
    start_recording "$work/bypassed.wav"
    pw-play "$work/in.wav" || fail "pw-play failed"
    stop_recording
    "$ORVO_WAVTOOL" align "$work/in.wav" "$work/bypassed.wav" || fail "the bypassed audio differs from the input"

    "$system" disable || fail "orvolimit-system disable failed"
    [ ! -e "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/orvolimiter.conf" ] || fail "disable left the drop-in"
    [ -z "$(node_id "$SINK")" ] || fail "the limiter is still loaded after disable"
    [ "$(default_sink)" = "$NULL_SINK" ] || fail "disable did not give the default output back"
    rc=0
    "$system" status >"$work/status" || rc=$?
    [ "$rc" = 3 ] || { cat "$work/status" >&2; fail "status after disable: exit $rc, expected 3"; }
    ;;
nofail)
    mkdir "$work/no-lv2"
    export LV2_PATH=$work/no-lv2 # everything but the plugin
    export ORVOLIMIT_SYSTEM_WAIT=3
    start_servers
    rc=0
    "$system" enable 2>"$work/enable.log" || rc=$?
    [ "$rc" = 2 ] || { cat "$work/enable.log" >&2; fail "enable without the plugin: exit $rc, expected 2"; }
    grep -q "did not load the limiter" "$work/enable.log" || { cat "$work/enable.log" >&2; fail "enable's message"; }
    sleep 1
    kill -0 "$(cat "$work/pipewire.pid")" 2>/dev/null || { cat "$work/pipewire.log" >&2; fail "PipeWire exited"; }
    server_up || fail "PipeWire does not answer"
    [ "$(default_sink)" = "$NULL_SINK" ] || fail "the null sink is no longer the default output"
    rc=0
    "$system" status >"$work/status" || rc=$?
    [ "$rc" = 4 ] && grep -q "^loaded: no" "$work/status" || { cat "$work/status" >&2; fail "status: exit $rc"; }
    "$system" disable >/dev/null || fail "disable failed"
    ;;
jalv)
    # The player plays into a second null sink, linked by WirePlumber as any program's stream is, and jalv is
    # fed from that sink's monitor. So every link made here joins ports that are there from the start (the
    # sinks', jalv's), never a new stream's: linked while WirePlumber still set the stream up, PipeWire 0.3.65
    # now and then left it undriven for good, and linking it afresh did not help.
    cat >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/source-sink.conf" <<CONF
context.objects = [
    { factory = adapter
        args = {
            factory.name   = support.null-audio-sink
            node.name      = $SOURCE_SINK
            media.class    = Audio/Sink
            audio.position = [ FL FR ]
            object.linger  = true
            node.driver    = false # one clock: the recorded sink's
        }
    }
]
CONF
    start_servers
    # jalv reads commands from its standard input and ends at its end: keep that open until the test is done.
    mkfifo "$work/jalv.in"
    pw-jack jalv -n orvo-jalv -x urn:orvolimiter:limiter <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
    echo $! >>"$work/pids"
    exec 3>"$work/jalv.in"
    wait_for node_exists orvo-jalv || { cat "$work/jalv.log" >&2; fail "jalv did not start"; }
    links=("$SOURCE_SINK:monitor_FL" orvo-jalv:in_l "$SOURCE_SINK:monitor_FR" orvo-jalv:in_r
        orvo-jalv:out_l "$NULL_SINK:playback_FL" orvo-jalv:out_r "$NULL_SINK:playback_FR")
    wait_for ports_exist "${links[@]}" || { timeout 5 pw-link -io >&2; fail "the ports to link did not appear"; }
    for ((i = 0; i < ${#links[@]}; i += 2)); do
        pw-link "${links[i]}" "${links[i + 1]}" || fail "pw-link ${links[i]} ${links[i + 1]} failed"
        wait_for linked "${links[i]}" "${links[i + 1]}" || fail "no link from ${links[i]} to ${links[i + 1]}"
    done
    start_recording "$work/jalv.wav"
    pw-play --target "$SOURCE_SINK" "$work/in.wav" &
    player=$!
    wait "$player" || fail "pw-play failed"
    stop_recording
    exec 3>&-
    "$ORVO_WAVTOOL" align "$work/expected.wav" "$work/jalv.wav" || fail "jalv's output differs from orvolimit's"
    ;;
noserver)
    # No server in this runtime folder. A restart command that does nothing and no wait: enable then gets as
    # far as waiting for the limiter to load.
    export ORVOLIMIT_SYSTEM_RESTART=true ORVOLIMIT_SYSTEM_WAIT=0
    dropin_dir=$XDG_CONFIG_HOME/pipewire/pipewire.conf.d
    # Someone else's file behind the name a fixed temporary would have.
    echo "precious" >"$work/victim"
    ln -s "$work/victim" "$dropin_dir/orvolimiter.conf.tmp"
    # expect STATUS STDOUT_PATTERN STDERR_PATTERN COMMAND [ARG_OR_ENV...]: one run and what it must say (a
    # pattern "-": nothing at all).
    says() { if [ "$2" = - ]; then [ ! -s "$1" ]; else grep -Eq "$2" "$1"; fi; }
    expect() {
        local want=$1 out_pattern=$2 err_pattern=$3 command=$4 rc=0 args=() vars=()
        shift 4
        for arg; do case "$arg" in *=*) vars+=("$arg") ;; *) args+=("$arg") ;; esac; done
        env "${vars[@]}" "$system" "$command" "${args[@]}" >"$work/out" 2>"$work/err" || rc=$?
        if [ "$rc" != "$want" ] || ! says "$work/out" "$out_pattern" || ! says "$work/err" "$err_pattern"; then
            cat "$work/out" "$work/err" >&2
            fail "$command $*: exit $rc, expected $want with output /$out_pattern/ and message /$err_pattern/"
        fi
    }
    expect 3 "^loaded: no \(PipeWire is not running" - status
    expect 1 - "^Usage: " status extra
    expect 2 - "error: .*conf.*cannot read" enable ORVOLIMIT_SYSTEM_CONF=$work/missing.conf
    expect 2 - "error: cannot create" enable XDG_CONFIG_HOME=$work/victim
    expect 2 - "error: PipeWire does not answer after the restart" enable
    [ "$(cat "$work/victim")" = precious ] || fail "enable wrote through the symlink at orvolimiter.conf.tmp"
    [ -f "$dropin_dir/orvolimiter.conf" ] && [ ! -L "$dropin_dir/orvolimiter.conf" ] \
        && head -1 "$dropin_dir/orvolimiter.conf" | grep -q "^# Installed by orvolimit-system" \
        || fail "enable did not install its drop-in as a file of its own"
    [ "$(stat -c %a "$dropin_dir/orvolimiter.conf")" = 644 ] || fail "the drop-in is not readable (mode 644)"
    expect 4 "^installed: yes" - status
    expect 4 "^loaded: no \(PipeWire is not running" - status
    expect 0 "^The limiter is off" - disable
    [ ! -e "$dropin_dir/orvolimiter.conf" ] || fail "disable left the drop-in"
    [ -L "$dropin_dir/orvolimiter.conf.tmp" ] || fail "disable removed a file it did not create"
    [ "$(find "$dropin_dir" -name 'orvolimiter.conf.?*' | wc -l)" = 1 ] || fail "a temporary file was left behind"
    ;;
esac
