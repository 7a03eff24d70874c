# The benchmarks must keep building; a very short run checks that every case still runs. Nothing is timed here.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages libbenchmark-dev libsndfile1-dev
BUILD="$ORVO_ROOT/build/bench-ci"
cmake -S "$ORVO_ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DORVO_BUILD_BENCH=ON -DORVO_BUILD_TESTS=OFF \
    -DORVO_WERROR=ON >/dev/null || die "configure (bench) failed"
cmake --build "$BUILD" -j "$ORVO_JOBS" >/dev/null || die "build (bench) failed"
"$BUILD/Bench/OrvoLimiterBench" --benchmark_min_time=0.001 >/dev/null || die "benchmark smoke run failed"
