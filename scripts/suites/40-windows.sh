# OrvoLimiter.dll cross-built with MinGW-w64; the unit tests, the DLL's table checks and a C host that loads it
# run as Windows programs under wine.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_WINDOWS_PACKAGES[@]}"

# The same prefix and settings as the windows preset. Wine's first start in a new prefix takes several seconds,
# so it happens once here, before CTest runs the test programs (first to list their tests).
export WINEPREFIX="$ORVO_ROOT/build/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "setting up the wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || die "wineboot -i failed"
fi
# One wine server for the whole run instead of one per test program; it also leaves by itself 30 s after the
# last program, should the trap not run.
wineserver -p30
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
trap 'exit 130' INT TERM

# The check of OrvoLimiter.lib with lld-link must run here, not skip.
export ORVO_REQUIRE_MSVC_LINKER=1
# Under load wine now and then fails to start a program at all (no output, non-zero exit) and the test counts as
# failed; such a test gets up to two more runs. A real difference in the bits fails every run, as the library is
# deterministic.
build_preset windows
(cd "$ORVO_ROOT" && ctest --preset windows -j "$ORVO_JOBS" --repeat until-pass:3) || die "tests (windows) failed"
