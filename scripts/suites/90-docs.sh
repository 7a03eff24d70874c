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
python3 "$ORVO_ROOT/Tests/docs/run_blocks.py" || die "a documented command failed"
