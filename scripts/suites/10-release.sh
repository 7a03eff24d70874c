# The whole CTest suite on the ordinary Release build.
source "$(dirname "$0")/../lib/common.sh"
# orvolimit's tests check its loudness figures against ffmpeg's meter and its metadata against files tagged by
# libsndfile's, FLAC's and SoX's own tools; here a missing tool is a failure, not a skip.
ensure_packages "${ORVO_HOST_TEST_PACKAGES[@]}"
export ORVO_REQUIRE_HOST_TOOLS=1
test_preset release
