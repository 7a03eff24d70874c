# The benchmarks must keep building; a very short run checks that every case still runs. Nothing is timed here.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_BENCH_PACKAGES[@]}"
BUILD="$ORVO_ROOT/build/bench"
build_preset bench >/dev/null
"$BUILD/Bench/OrvoLimiterBench" --benchmark_min_time=0.001 >/dev/null || die "benchmark smoke run failed"
"$BUILD/Bench/OrvoMeterBench" --benchmark_min_time=0.001 >/dev/null || die "meter benchmark smoke run failed"
