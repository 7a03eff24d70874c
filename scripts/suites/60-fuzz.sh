# The libFuzzer targets for a bounded time each from the committed seeds (scripts/fuzz runs them longer): any
# crash, hang, leak, sanitizer report or failed check fails the suite.
source "$(dirname "$0")/../lib/common.sh"
bash "$ORVO_ROOT/scripts/fuzz" "${ORVO_FUZZ_SECONDS:-30}"
