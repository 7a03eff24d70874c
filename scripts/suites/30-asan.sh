# The whole CTest suite built with AddressSanitizer and UndefinedBehaviorSanitizer (float-to-integer overflow
# included); the first report fails the test that made it. The LV2 tests that load the plugin into ffmpeg and
# lv2apply are left out: those hosts are not instrumented and cannot load a sanitized plugin.
source "$(dirname "$0")/../lib/common.sh"
test_preset asan
