# The WebAssembly build and the orvolimiter npm package: built with Debian's emscripten (wasm preset), checked
# against the conformance table and orvolimit (release build) in Node, type-checked, packed, and driven in
# Debian's headless Chromium through playwright-core (npm ci in Tests/web: the lock file pins it; no browser is
# downloaded). Missing tools are installed, never skipped.
source "$(dirname "$0")/../lib/common.sh"
# emscripten's JavaScript optimiser needs acorn, which Debian ships as node-acorn outside Node's search path.
ensure_packages "${ORVO_WEB_PACKAGES[@]}"
command -v npm >/dev/null || ensure_packages "${ORVO_WEB_NPM_PACKAGES[@]}"
export NODE_PATH=/usr/share/nodejs

build_preset release orvolimit
(cd "$ORVO_ROOT" && node Source/Web/scripts/build.mjs) || die "WebAssembly build (wasm preset) failed"
# The conformance table, bit for bit, on the same objects compiled to WebAssembly.
node "$ORVO_ROOT/build/wasm/Source/Web/orvo_conformance.js" || die "conformance table failed in WebAssembly"
out="$ORVO_ROOT/build/web"
rm -rf "$out" && mkdir -p "$out"
cd "$ORVO_ROOT/Tests/web" || die "no Tests/web"
npm ci --no-audit --no-fund --loglevel=error >/dev/null || die "npm ci in Tests/web failed"
npx --no-install tsc -p . || die "the TypeScript declarations do not accept the documented uses"
# Screenshots and downloads stay in build/web as artefacts.
ORVO_WEB_OUT="$out" ORVOLIMIT="$ORVO_ROOT/build/release/Source/Host/orvolimit" CHROMIUM="$(command -v chromium)" \
    node --test --test-concurrency=1 node.test.mjs browser.test.mjs || die "web tests failed"
# The Node benchmark only has to keep running here; its figures come from full runs (Bench/README.md).
node "$ORVO_ROOT/Bench/web/bench.mjs" --quick >/dev/null || die "the WebAssembly benchmark failed"
