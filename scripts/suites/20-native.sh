# The same suite with the library and tests built -O3 -march=native: the results must not change by a bit.
source "$(dirname "$0")/../lib/common.sh"
test_preset native
