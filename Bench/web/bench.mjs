// The WebAssembly Process against the native float path, per stereo frame, in Node. Two figures per signal:
// `Process` called directly on planar float blocks in the module's memory (what the native benchmark's
// BM_Process/32/0/1024 measures), and the package's Limiter.process on JavaScript Float32Arrays (which adds the
// copies in and out of the module's memory).
// With --native BENCH (the OrvoLimiterBench binary from scripts/bench), each timed wasm run is paired with a run
// of the native planar float case on the same signal just before it, so that both see the same load on a shared
// machine, and the ratio is printed.
//   node Bench/web/bench.mjs [--quick] [--native build/bench/Bench/OrvoLimiterBench]
// (after the wasm build: node Source/Web/scripts/build.mjs)
import { execFileSync } from "node:child_process";
import { bindLimiter, wasmBytes, wasmImports } from "../../Source/Web/src/core.js";

const quick = process.argv.includes("--quick");
const nativeAt = process.argv.indexOf("--native");
const nativeBench = nativeAt > 0 ? process.argv[nativeAt + 1] : null;
const NATIVE_SIGNAL = { quiet: 0, heavy: 1, noise: 2 }; // the native benchmark's signal numbers
const FRAMES = 65536; // long enough that no branch pattern repeats
const BLOCK = 1024;
const REPEATS = quick ? 1 : 5;
const SECONDS = quick ? 0.01 : 0.4;

function signals() {
  let seed = 1;
  const noise = () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) / 2 ** 31) - 1;
  const make = (f) => [0, 1].map((c) => Float32Array.from({ length: FRAMES }, (_, i) => f(i, c)));
  return {
    quiet: make(() => 0.05 * noise()),
    heavy: make((i, c) => Math.max(-1, Math.min(1, 1.5 * Math.sin(i * (0.031 + 0.002 * c)) + 0.7 * noise()))),
    noise: make(() => noise()),
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// One run of the native case: ns per frame.
function native(signal) {
  const name = `BM_Process/bits:32/interleaved:0/frames:${BLOCK}/signal:${NATIVE_SIGNAL[signal]}/mode:0$`;
  const json = execFileSync(nativeBench, [`--benchmark_filter=${name}`, `--benchmark_min_time=${SECONDS}`,
    "--benchmark_format=json"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  return JSON.parse(json).benchmarks[0]["time/frame"] * 1e9;
}

// ns per frame of run(offset) over BLOCK frames, median of REPEATS timed runs of about SECONDS each; before()
// runs ahead of each timed run.
function time(run, before = () => {}) {
  for (let offset = 0; offset < FRAMES; offset += BLOCK) run(offset); // warm up: the JIT tiers up the module
  const results = [];
  for (let r = 0; r < REPEATS; ++r) {
    before();
    let frames = 0;
    const start = process.hrtime.bigint();
    let elapsed = 0;
    do {
      for (let offset = 0; offset < FRAMES; offset += BLOCK) run(offset);
      frames += FRAMES;
      elapsed = Number(process.hrtime.bigint() - start);
    } while (elapsed < SECONDS * 1e9);
    results.push(elapsed / frames);
  }
  return median(results);
}

const { instance } = await WebAssembly.instantiate(wasmBytes(), wasmImports);
const { Limiter } = bindLimiter(instance);
const wasm = instance.exports;

console.log(`signal   wasm Process   Limiter.process${nativeBench ? "   native   ratio" : ""}` +
  `   (ns per stereo frame, ${BLOCK} frames per call)`);
for (const [name, [left, right]] of Object.entries(signals())) {
  // Direct: the whole signal lives in the module's memory; each call gets pointers into it.
  const effect = wasm.InitEffect(32, 2, 0, 48000);
  const data = wasm.malloc(FRAMES * 8);
  const pointers = wasm.malloc(8);
  new Float32Array(wasm.memory.buffer, data, FRAMES).set(left);
  new Float32Array(wasm.memory.buffer, data + FRAMES * 4, FRAMES).set(right);
  const words = new Uint32Array(wasm.memory.buffer, pointers, 2);
  const natives = [];
  const direct = time((offset) => {
    words[0] = data + offset * 4;
    words[1] = data + (FRAMES + offset) * 4;
    wasm.Process(pointers, pointers, effect, BLOCK);
  }, () => nativeBench && natives.push(native(name)));
  wasm.Deallocate(effect);
  wasm.free(data);
  wasm.free(pointers);

  const limiter = new Limiter(48000);
  const outLeft = new Float32Array(BLOCK);
  const outRight = new Float32Array(BLOCK);
  const views = [];
  for (let offset = 0; offset < FRAMES; offset += BLOCK)
    views.push([left.subarray(offset, offset + BLOCK), right.subarray(offset, offset + BLOCK)]);
  const wrapped = time((offset) => {
    const [l, r] = views[offset / BLOCK];
    limiter.process(l, r, outLeft, outRight);
  });
  limiter.dispose();
  let line = `${name.padEnd(8)} ${direct.toFixed(2).padStart(12)} ${wrapped.toFixed(2).padStart(17)}`;
  if (nativeBench) line += `${median(natives).toFixed(2).padStart(9)} ${(direct / median(natives)).toFixed(2).padStart(7)}`;
  console.log(line);
}
