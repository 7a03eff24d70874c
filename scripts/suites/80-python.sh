# The Python package: the wheel is built from Debian's packages without a network (python3 -m build
# --no-isolation), installed into a fresh virtual environment, and the pytest suite runs against that install,
# comparing it with the C library and orvolimit of the release build. `pip install .` is checked too. The batch
# tests start a local Dask cluster on the loopback interface.
source "$(dirname "$0")/../lib/common.sh"
ensure_packages "${ORVO_PYTHON_PACKAGES[@]}"
PYTHON=/usr/bin/python3
build_preset release OrvoLimiter orvolimit

OUT="$ORVO_ROOT/build/python"
rm -rf "$OUT/dist" "$OUT/venv" "$OUT/venv-source"
mkdir -p "$OUT"
log "building the wheel"
(cd "$ORVO_ROOT" && ORVO_JOBS=$ORVO_JOBS ORVO_WERROR=ON "$PYTHON" -m build --wheel --no-isolation -o "$OUT/dist" . \
    >"$OUT/build-wheel.log" 2>&1) || { tail -40 "$OUT/build-wheel.log" >&2; die "building the wheel failed"; }
"$PYTHON" -m venv --system-site-packages "$OUT/venv" || die "python3 -m venv failed"
PIP_NO_INDEX=1 "$OUT/venv/bin/pip" install -q "$OUT"/dist/orvolimiter-*.whl || die "installing the wheel failed"

log "pip install . into another environment"
"$PYTHON" -m venv --system-site-packages "$OUT/venv-source" || die "python3 -m venv failed"
(cd "$ORVO_ROOT" && PIP_NO_INDEX=1 "$OUT/venv-source/bin/pip" install -q --no-build-isolation .) \
    || die "pip install . failed"
(cd / && "$OUT/venv-source/bin/python" -c "import orvolimiter.batch, numpy; orvolimiter.limit(numpy.zeros((9, 2), numpy.float32), 8000)") \
    || die "the package installed by pip install . does not import"

log "pytest against the installed wheel"
set +e
(cd "$ORVO_ROOT" && ORVO_REQUIRE_PYTHON_TOOLS=1 \
    ORVO_C_LIBRARY="$ORVO_ROOT/build/release/Source/APO/OrvoLimiter/libOrvoLimiter.so" \
    ORVO_ORVOLIMIT="$ORVO_ROOT/build/release/Source/Host/orvolimit" \
    "$OUT/venv/bin/python" -m pytest -p no:cacheprovider -q Tests/python)
status=$?
set -e
# pytest's 5 is "no tests collected": a suite that ran nothing has not passed.
[ $status -ne 5 ] || die "pytest collected no tests"
[ $status -eq 0 ] || die "Python tests failed"
