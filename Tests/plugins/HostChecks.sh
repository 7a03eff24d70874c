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

# lv2_system_bundles DIR: prints DIR, made a folder of links to the LV2 bundles the system has (the core vocabularies)
# (/usr/lib/lv2), for LV2_PATH beside the bundle under test. A bundle that declares this plugin (the project's
# own package puts one there) is left out, so that it cannot stand in for the one under test.
lv2_system_bundles() {
    local dir=$1 bundle
    mkdir -p "$dir"
    for bundle in /usr/lib/lv2/*.lv2; do
        [ -d "$bundle" ] || continue
        grep -qsF "urn:orvolimiter" "$bundle"/*.ttl && continue
        ln -sfn "$bundle" "$dir/"
    done
    printf '%s\n' "$dir"
}
