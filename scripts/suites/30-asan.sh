# The whole CTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer (float-to-integer overflow
# included); the first report fails the test that made it. Left out: the LV2 tests that load the plugin into
# ffmpeg, lv2apply, GStreamer, PipeWire and jalv (those hosts are not instrumented and cannot load a sanitized
# plugin), and orvolimit's memory test (the sanitizer keeps freed memory in quarantine on purpose, so the
# resident size grows).
source "$(dirname "$0")/../lib/common.sh"
test_preset asan
