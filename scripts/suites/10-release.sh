# The whole CTest suite on the ordinary Release build.
source "$(dirname "$0")/../lib/common.sh"
test_preset release
