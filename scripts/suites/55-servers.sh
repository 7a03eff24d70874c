# The plugin where audio servers run it: a private PipeWire and WirePlumber per test (under dbus-run-session,
# in temporary folders, stopped on exit), the system-wide limiter switched on with orvolimit-system and audio
# routed through it, PipeWire surviving a missing plugin, and jalv under pw-jack. The release build (made by the
# release suite) is reused; here the servers are installed and the tests must run, not skip.
source "$(dirname "$0")/../lib/common.sh"
start=$(date +%s)
ensure_packages "${ORVO_SERVERS_PACKAGES[@]}"
configure_preset release -DORVO_BUILD_LV2=ON
build_preset release
(cd "$ORVO_ROOT" && ORVO_REQUIRE_LV2_HOSTS=1 ctest --preset release -L servers --no-tests=error -j "$ORVO_JOBS") \
    || die "server host tests failed"
log "servers suite: $(($(date +%s) - start)) s wall time"
