# The LV2 plugin in real hosts: lilv's tools, ffmpeg, GStreamer and PipeWire load the bundle from the release
# build, and lv2apply's, ffmpeg's and GStreamer's output must equal orvolimit's sample for sample. The release
# build (made by the release suite) is reused; here the host tools are installed and the plugin tests must run,
# not skip. Hosts that need a running server are the servers suite's.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_LV2_PACKAGES[@]}"
# A release tree configured before lv2-dev was installed has the plugin switched off in its cache.
configure_preset release -DORVO_BUILD_LV2=ON
build_preset release
(cd "$ORVO_ROOT" && ORVO_REQUIRE_LV2_HOSTS=1 ctest --preset release -L lv2 --no-tests=error -j "$ORVO_JOBS") \
    || die "LV2 plugin tests failed"
