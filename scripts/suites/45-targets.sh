# The same bits on every CPU: the reference comparisons, the engine tests and the conformance table on x86-64
# (-O0 Debug, clang), 32-bit x86 (SSE2 arithmetic), aarch64 (NEON), s390x (big-endian), ppc64le and riscv64.
# The cross targets are built with Debian's cross compilers and run under qemu-user. The Release, -march=native
# and Windows builds run the same tests in their own suites (release, native, windows).
#   ORVO_TARGETS="aarch64 s390x"   only these presets
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_TARGETS_PACKAGES[@]}"

targets=(${ORVO_TARGETS:-debug clang i686 aarch64 s390x ppc64le riscv64})

# A 32-bit x86 build left with x87 arithmetic must be refused when it is configured, not build wrong results.
refusal="$ORVO_ROOT/build/i686-x87"
rm -rf "$refusal"
mkdir -p "$ORVO_ROOT/build"
if cmake -S "$ORVO_ROOT" -B "$refusal" -DCMAKE_TOOLCHAIN_FILE="$ORVO_ROOT/cmake/i686-linux-gnu.cmake" \
    -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DORVO_BUILD_HOST=OFF -DORVO_BUILD_LV2=OFF >"$refusal.log" 2>&1; then
    die "a 32-bit x86 build without SSE2 arithmetic was configured (see $refusal.log)"
fi
grep -q "without SSE2 floating-point arithmetic" "$refusal.log" || die "configure failed for another reason: $refusal.log"
rm -rf "$refusal" "$refusal.log"
log "a 32-bit x86 build with x87 arithmetic is refused"

report=()
for preset in "${targets[@]}"; do
    start=$(date +%s)
    log "target $preset"
    build_preset "$preset" orvo_engine_tests
    built=$(date +%s)
    (cd "$ORVO_ROOT" && ctest --preset "$preset" -L engine --no-tests=error -j "$ORVO_JOBS") || die "tests ($preset) failed"
    done_at=$(date +%s)
    report+=("$(printf '%-8s build %4ss  tests %4ss' "$preset" $((built - start)) $((done_at - built)))")
done
log "every target gives the same bits:"
printf '    %s\n' "${report[@]}" >&2
