# The command blocks of README.md and docs/*.md, run as written (Tests/docs/run_blocks.py): each page in a
# fresh clone of the tree (a private overlay on the checkout, against the release build), with a fresh HOME and
# the library installed into a temporary prefix; the C examples of docs/library.md compiled and run against it.
# Blocks that cannot run here say so on the page (<!-- docs-test: skip (reason) -->), and the run lists them.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_HOST_TEST_PACKAGES[@]}" "${ORVO_LV2_PACKAGES[@]}" "${ORVO_PYTHON_PACKAGES[@]}" \
    "${ORVO_WEB_PACKAGES[@]}" "${ORVO_DOCS_PACKAGES[@]}"
command -v npm >/dev/null || ensure_packages "${ORVO_WEB_NPM_PACKAGES[@]}"
configure_preset release -DORVO_BUILD_LV2=ON
build_preset release
# The runner itself: a page whose block fails must fail the run at that block and go no further.
runner_log=$(mktemp)
trap 'rm -f "$runner_log"' EXIT
if python3 "$ORVO_ROOT/Tests/docs/run_blocks.py" Tests/docs/fails.md >"$runner_log" 2>&1; then
    cat "$runner_log" >&2
    die "the docs runner passed a page whose block fails"
fi
grep -q '^Tests/docs/fails.md:15: the block failed with status 1' "$runner_log" && ! grep -q 'ran$' "$runner_log" \
    || { cat "$runner_log" >&2; die "the docs runner did not stop at the failing command of Tests/docs/fails.md"; }
log "the runner stops at the failing command of Tests/docs/fails.md"
python3 "$ORVO_ROOT/Tests/docs/run_blocks.py" || die "a documented command failed"
