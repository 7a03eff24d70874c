# Helpers shared by the project's scripts. Source it; do not run it.

ORVO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ORVO_JOBS=${ORVO_JOBS:-$(nproc 2>/dev/null || echo 2)}

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# ensure_packages PKG...: installs the Debian packages that are missing. As root it runs apt-get; otherwise it
# prints the exact command to run and fails.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        die "missing packages; run: sudo apt-get update && sudo apt-get install -y ${missing[*]}"
    fi
    log "installing ${missing[*]}"
    if [ -z "${ORVO_APT_UPDATED:-}" ]; then
        DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2 || die "apt-get update failed"
        export ORVO_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 \
        || die "apt-get install ${missing[*]} failed"
}

# shellcheck source=packages.sh
source "$ORVO_ROOT/scripts/lib/packages.sh"

# build_preset NAME [TARGET...]: configure one CMake preset and build it (only the given targets, if any).
build_preset() {
    local preset=$1
    shift
    local targets=()
    [ $# -eq 0 ] || targets=(--target "$@")
    configure_preset "$preset"
    cmake --build --preset "$preset" -j "$ORVO_JOBS" "${targets[@]}" || die "build ($preset) failed"
}

# configure_preset NAME [CMAKE_ARG...]: configure one CMake preset. A build folder left by a configuration with
# another generator is configured afresh (CMake refuses to switch generators in place).
configure_preset() {
    local preset=$1
    shift
    local cache="$ORVO_ROOT/build/$preset/CMakeCache.txt"
    local fresh=()
    if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then fresh=(--fresh); fi
    cmake --preset "$preset" -S "$ORVO_ROOT" "${fresh[@]}" "$@" >/dev/null || die "configure ($preset) failed"
}

# test_preset NAME: build one preset and run its CTest suite.
test_preset() {
    local preset=$1
    build_preset "$preset"
    (cd "$ORVO_ROOT" && ctest --preset "$preset" -j "$ORVO_JOBS") || die "tests ($preset) failed"
}
