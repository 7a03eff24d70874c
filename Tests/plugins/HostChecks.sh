# Shared by the scripts that run the plugin in real hosts. Source it; do not run it.

fail() { printf 'FAIL: %s\n' "$*" >&2; exit 1; }

# need TOOL...: skips the test (exit 77) when a tool is missing, unless ORVO_REQUIRE_LV2_HOSTS=1 makes it a failure.
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null && continue
        [ "${ORVO_REQUIRE_LV2_HOSTS:-0}" = 1 ] && fail "$tool is not installed"
        echo "skipped: $tool is not installed"
        exit 77
    done
}
