# orvolimit's threaded tests built with ThreadSanitizer: the thread budget, file jobs on budgets of every size,
# batches (-j, --fail-fast), signals, pipes and standard streams, the sample paths' long files, the loudness
# meter's workers and the loudness targets' passes (the filter is the tsan test preset's). halt_on_error (the
# preset's TSAN_OPTIONS) makes the first race fail its test; a race in our code is fixed, never suppressed. Left
# out: the meter test that forks a process whose workers run, which ThreadSanitizer does not support (it stops the
# child).
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_HOST_TEST_PACKAGES[@]}"
build_preset tsan orvolimit orvolimit-plot OrvoHostTests OrvoHostJobTests OrvoHostMeterTests
(cd "$ORVO_ROOT" && ctest --preset tsan -j "$ORVO_JOBS") || die "tests (tsan) failed"
