// The package in Node: the same bits as the native library (through orvolimit), however the audio is cut, and
// the API's contracts.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import v8 from "node:v8";
import vm from "node:vm";
import { LATENCY_FRAMES, Limiter, gainReductionDb, idleGain, limit } from "orvolimiter";
import { statedSampleRate } from "../../Source/Web/page/wav.js";
import { serve } from "../../Source/Web/scripts/serve.mjs";
import { bindLimiter, wasmBytes, wasmImports } from "../../Source/Web/src/core.js";
import { ORVOLIMIT, OUT, ROOT, firstDifference, orvolimit, testSignal, writeInput } from "./support.mjs";

const RATE = 48000;
const stereo = testSignal(RATE);
const stereoWav = writeInput("node-stereo.wav", stereo, RATE);
const native = orvolimit(stereoWav, join(OUT, "node-stereo-limited.wav"));
const nativeRaw = orvolimit(stereoWav, join(OUT, "node-stereo-raw.wav"), "--raw");

test("limit() gives orvolimit's bits: stereo and mono, latency compensated and raw", () => {
  const mono = testSignal(44100, 1.5, 1);
  const monoWav = writeInput("node-mono.wav", mono, 44100);
  const cases = [
    { name: "stereo", channels: stereo, rate: RATE, expected: native.channels },
    { name: "stereo raw", channels: stereo, rate: RATE, raw: true, expected: nativeRaw.channels },
    { name: "mono", channels: mono, rate: 44100, expected: orvolimit(monoWav, join(OUT, "node-mono-limited.wav")).channels },
    { name: "mono raw", channels: mono, rate: 44100, raw: true,
      expected: orvolimit(monoWav, join(OUT, "node-mono-raw.wav"), "--raw").channels },
  ];
  for (const c of cases) {
    const out = limit(c.channels, c.rate, c.raw ? { compensateLatency: false } : undefined);
    assert.equal(firstDifference(out, c.expected), -1, c.name);
  }
  // The inputs are left alone.
  assert.equal(firstDifference(stereo, testSignal(RATE)), -1);
  // Reporting progress cuts the calls and changes no bit: 2.5 s plus the latency is three calls at 48 kHz.
  for (const c of cases) {
    const fractions = [];
    const out = limit(c.channels, c.rate, { compensateLatency: !c.raw, onProgress: (f) => fractions.push(f) });
    assert.equal(firstDifference(out, c.expected), -1, `${c.name} with onProgress`);
    const frames = c.channels[0].length + (c.raw ? 0 : LATENCY_FRAMES);
    const calls = Math.ceil(frames / c.rate);
    assert.deepEqual(fractions, Array.from({ length: calls }, (_, i) => Math.min(frames, (i + 1) * c.rate) / frames),
      c.name);
  }
  assert.throws(() => limit(stereo, RATE, { onProgress: 5 }), TypeError);
});

test("process() gives the same bits however the stream is cut, in place or not, while memory grows", () => {
  let seed = 7;
  const random = (n) => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) >>> 8) % n;
  for (const inPlace of [true, false]) {
    const limiter = new Limiter(RATE);
    const left = stereo[0].slice();
    const right = stereo[1].slice();
    const outLeft = inPlace ? left : new Float32Array(left.length);
    const outRight = inPlace ? right : new Float32Array(left.length);
    const others = [];
    for (let done = 0; done < left.length;) {
      // Calls of 0 to 9000 frames cross the 4096-frame pieces the package copies through; every so often more
      // instances are made, which grows the module's memory under the running one.
      const n = Math.min(random(9001), left.length - done);
      const end = done + n;
      limiter.process(left.subarray(done, end), right.subarray(done, end), outLeft.subarray(done, end),
        outRight.subarray(done, end));
      done = end;
      if (random(4) === 0) for (let k = 0; k < 20; ++k) others.push(new Limiter(RATE));
    }
    assert.ok(others.length > 0);
    others.forEach((o) => o.dispose());
    limiter.dispose();
    assert.equal(firstDifference([outLeft, outRight], nativeRaw.channels), -1, inPlace ? "in place" : "into outputs");
  }
});

test("bypass, fades, fade time and reset", () => {
  const [left, right] = stereo.map((c) => c.slice(0, 20000));
  const run = (limiter, frames = left.length) => {
    const out = [new Float32Array(frames), new Float32Array(frames)];
    limiter.process(left.subarray(0, frames), right.subarray(0, frames), out[0], out[1]);
    return out;
  };
  const limiter = new Limiter(RATE);
  assert.equal(limiter.latency, LATENCY_FRAMES);
  assert.equal(limiter.sampleRate, RATE);
  assert.equal(limiter.fadeTimeMs, 200);
  assert.equal(limiter.bypass, false);

  // Immediate bypass passes the audio through undelayed.
  limiter.bypass = true;
  assert.equal(limiter.bypass, true);
  assert.equal(firstDifference(run(limiter), [left, right]), -1);

  // A faded switch reads the old state until the fade's bottom (10 ms at 48 kHz: 480 frames down).
  limiter.bypass = false;
  limiter.fadeTimeMs = 20;
  limiter.fadeBypass(true);
  run(limiter, 100);
  assert.equal(limiter.bypass, false);
  run(limiter, 1000);
  assert.equal(limiter.bypass, true);
  limiter.fadeTimeMs = 251;
  assert.equal(limiter.fadeTimeMs, 250);

  // After reset the limiter is a fresh one again (bypass and fade time are not part of it).
  limiter.bypass = false;
  run(limiter);
  limiter.reset();
  assert.equal(limiter.fadeTimeMs, 250);
  const fresh = new Limiter(RATE);
  assert.equal(firstDifference(run(limiter), run(fresh)), -1);
  limiter.bypass = true;
  limiter.reset();
  assert.equal(limiter.bypass, true);
  fresh.dispose();

  limiter.dispose();
  limiter.dispose();
  assert.throws(() => limiter.process(left, right), /disposed/);
  assert.throws(() => limiter.bypass, /disposed/);
  assert.throws(() => limiter.reset(), /disposed/);
});

// The input delayed by the latency, as a bypass that keeps it outputs it.
function delayed(channels) {
  return channels.map((c) => {
    const out = new Float32Array(c.length);
    out.set(c.subarray(0, c.length - LATENCY_FRAMES), LATENCY_FRAMES);
    return out;
  });
}

// The frames from..to of each channel.
const span = (channels, from, to) => channels.map((c) => c.subarray(from, to));

test("keepLatency: limiting is orvolimit's raw output, bypassed the input delayed, bit for bit", () => {
  const late = delayed(stereo);
  const frames = stereo[0].length;
  // Switches before the call at a quantum; settle: frames after it until the fade is over (20 ms, down and up).
  const cases = [
    { name: "fade time 0", fadeTimeMs: 0, fade: true, settle: 0 },
    { name: "switched at once", fadeTimeMs: 200, fade: false, settle: 0 },
    { name: "negative fade time, taken as 0", fadeTimeMs: -3, fade: true, settle: 0 },
    { name: "20 ms fade", fadeTimeMs: 20, fade: true, settle: 960 + 2 },
  ];
  const off = 100 * 128;
  const on = 400 * 128;
  for (const c of cases) {
    const limiter = new Limiter(RATE, { keepLatency: true });
    assert.equal(limiter.keepLatency, true);
    limiter.fadeTimeMs = c.fadeTimeMs;
    assert.equal(limiter.fadeTimeMs, Math.max(0, c.fadeTimeMs));
    const out = [new Float32Array(frames), new Float32Array(frames)];
    for (let at = 0; at < frames; at += 128) {
      if (at === off || at === on) {
        if (c.fade) limiter.fadeBypass(at === off);
        else limiter.bypass = at === off;
      }
      const to = Math.min(frames, at + 128);
      limiter.process(stereo[0].subarray(at, to), stereo[1].subarray(at, to), out[0].subarray(at, to),
        out[1].subarray(at, to));
    }
    limiter.dispose();
    assert.equal(firstDifference(span(out, 0, off), span(nativeRaw.channels, 0, off)), -1, c.name);
    assert.equal(firstDifference(span(out, off + c.settle, on), span(late, off + c.settle, on)), -1, c.name);
    // The limiter ran on while bypassed: back on, nothing older than the latency comes out.
    assert.equal(firstDifference(span(out, on + c.settle, frames), span(nativeRaw.channels, on + c.settle, frames)),
      -1, c.name);
  }
  // A faded switch reads the old state until the fade's bottom, and a reset keeps state and fade time.
  const limiter = new Limiter(RATE, { keepLatency: true });
  limiter.fadeTimeMs = 20;
  limiter.process(stereo[0].slice(0, 128), stereo[1].slice(0, 128));
  limiter.fadeBypass(true);
  limiter.process(stereo[0].slice(0, 100), stereo[1].slice(0, 100));
  assert.equal(limiter.bypass, false);
  limiter.process(stereo[0].slice(0, 1000), stereo[1].slice(0, 1000));
  assert.equal(limiter.bypass, true);
  limiter.reset();
  assert.equal(limiter.bypass, true);
  assert.equal(limiter.fadeTimeMs, 20);
  // After a reset a bypassed stream starts with the latency's silence, as a fresh one.
  const fresh = [stereo[0].slice(0, 4096), stereo[1].slice(0, 4096)];
  limiter.process(fresh[0], fresh[1]);
  assert.equal(firstDifference(fresh, delayed([stereo[0].slice(0, 4096), stereo[1].slice(0, 4096)])), -1);
  limiter.dispose();
  assert.throws(() => limiter.bypass, /disposed/);
  assert.throws(() => new Limiter(RATE, { keepLatency: 1 }), TypeError);
  assert.equal(new Limiter(RATE).keepLatency, false);
});

test("idleGain is the gain quiet audio gets; gainReductionDb reads against it as orvolimit does", () => {
  const level = 1 / 1024;
  const [settled] = limit([new Float32Array(8192).fill(level)], RATE);
  assert.equal(idleGain, settled[settled.length - 1] / level);
  assert.ok(Math.abs(20 * Math.log10(idleGain) - 4) < 0.01, `${idleGain}`);
  assert.ok(Math.abs(gainReductionDb(2 / idleGain) - 20 * Math.log10(2)) < 1e-6);
  assert.equal(gainReductionDb(0.5 / idleGain), 0);
  assert.equal(gainReductionDb(Infinity), Infinity);
  assert.throws(() => gainReductionDb("2"), TypeError);
});

test("a Limiter that is never disposed is freed once garbage-collected", async () => {
  v8.setFlagsFromString("--expose-gc");
  const gc = vm.runInNewContext("gc");
  const { instance } = await WebAssembly.instantiate(wasmBytes(), wasmImports);
  const { Limiter: Own } = bindLimiter(instance);
  const start = instance.exports.memory.buffer.byteLength;
  // Each instance holds about 60 kB of the module's memory: 2000 kept would need over 100 MB.
  for (let round = 0; round < 20; ++round) {
    for (let k = 0; k < 100; ++k) new Own(RATE).process(new Float32Array(64), new Float32Array(64));
    gc();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  const grown = instance.exports.memory.buffer.byteLength - start;
  assert.ok(grown < 40 * 2 ** 20, `the module's memory grew by ${grown} bytes`);
});

test("bad arguments are refused before anything is processed", () => {
  const limiter = new Limiter(RATE);
  const a = new Float32Array(10);
  const cases = [
    [() => new Limiter(-1), RangeError],
    [() => new Limiter(44100.5), RangeError],
    [() => new Limiter(2 ** 32), RangeError],
    [() => new Limiter("48000"), RangeError],
    [() => limiter.process(a, new Float64Array(10)), TypeError],
    [() => limiter.process([0, 1], [0, 1]), TypeError],
    [() => limiter.process(a, new Float32Array(9)), RangeError],
    [() => limiter.process(a, a, new Float32Array(11), a), RangeError],
    [() => { limiter.fadeTimeMs = 1.5; }, RangeError],
    [() => { limiter.fadeTimeMs = 2 ** 31; }, RangeError],
    [() => limit([], RATE), TypeError],
    [() => limit([a, a, a], RATE), TypeError],
    [() => limit([a, new Float32Array(3)], RATE), RangeError],
    [() => limit(a, RATE), TypeError],
  ];
  for (const [call, error] of cases) assert.throws(call, error, call.toString());
  // The instance still works from where it stood: nothing was consumed by the refused calls.
  const other = new Limiter(RATE);
  const x = stereo[0].slice(0, 500);
  const y = stereo[1].slice(0, 500);
  const [x2, y2] = [x.slice(), y.slice()];
  limiter.process(x, y);
  other.process(x2, y2);
  assert.equal(firstDifference([x, y], [x2, y2]), -1);
  limiter.dispose();
  other.dispose();
  // Zero frames and rate 0 are valid.
  const zero = new Limiter(0);
  zero.process(new Float32Array(0), new Float32Array(0));
  zero.dispose();
});

test("npm pack makes a package that installs and runs without the source tree", () => {
  const dir = mkdtempSync(join(OUT, "pack-"));
  execFileSync("npm", ["pack", "--silent", "--pack-destination", dir], { cwd: join(ROOT, "Source", "Web"),
    stdio: ["ignore", "ignore", "inherit"] });
  const tarball = readdirSync(dir).find((f) => f.endsWith(".tgz"));
  assert.ok(tarball, "no tarball");
  const listing = execFileSync("tar", ["-tzf", join(dir, tarball)], { encoding: "utf8" }).split("\n");
  for (const file of ["package/src/index.js", "package/src/index.d.ts", "package/src/worklet.js",
    "package/src/wasm-module.js", "package/src/constants.js", "package/page/index.html"])
    assert.ok(listing.includes(file), `${file} missing from the package`);
  const app = join(dir, "app");
  execFileSync("mkdir", ["-p", app]);
  writeFileSync(join(app, "package.json"), '{"type":"module","private":true}');
  execFileSync("npm", ["install", "--offline", "--no-audit", "--no-fund", "--silent", join(dir, tarball)],
    { cwd: app, stdio: ["ignore", "ignore", "inherit"] });
  writeFileSync(join(app, "main.js"), `import { limit } from "orvolimiter";
const [l] = limit([new Float32Array(1000).fill(0.9)], 48000);
console.log(l[500]);`);
  const printed = execFileSync("node", ["main.js"], { cwd: app, encoding: "utf8" }).trim();
  assert.equal(printed, String(limit([new Float32Array(1000).fill(0.9)], 48000)[0][500]));
});

test("the package's constants are the public header's, and a constant the header lacks stops the build", () => {
  const header = join(ROOT, "Source", "APO", "OrvoLimiter", "OrvoLimiter.h");
  const script = join(ROOT, "Source", "Web", "scripts", "header-constants.mjs");
  const dir = mkdtempSync(join(OUT, "constants-"));
  const generated = join(dir, "constants.js");
  execFileSync("node", [script, header, generated]);
  assert.equal(readFileSync(generated, "utf8"),
    readFileSync(join(ROOT, "Source", "Web", "src", "constants.js"), "utf8"));
  const text = readFileSync(header, "utf8");
  assert.match(text, new RegExp(`#define ORVO_LATENCY_FRAMES ${LATENCY_FRAMES}\\b`));
  const broken = join(dir, "broken.h");
  writeFileSync(broken, text.replace(/#define PARAM_BYPASS .*/, ""));
  assert.throws(() => execFileSync("node", [script, broken, join(dir, "broken.js")], { stdio: "pipe" }),
    /PARAM_BYPASS is not a plain numeric #define/);
});

test("the page reads the sample rate of WAV, FLAC, MP3 (after an ID3 tag) and Ogg files; 0 where it cannot", () => {
  const rates = [48000, 44100, 32000, 22050, 11025, 8000];
  const bytes = (path) => new Uint8Array(readFileSync(path));
  for (const rate of rates) {
    const wav = writeInput(`rate-${rate}-input.wav`, testSignal(rate, 0.3), rate);
    for (const container of ["wav", "flac", "mp3", "ogg"]) {
      if (container === "ogg" && rate === 11025) continue; // libvorbis refuses to encode at 11.025 kHz
      const file = join(OUT, `rate-${rate}.${container}`);
      execFileSync(ORVOLIMIT, ["-q", "-f", "--no-meter", "-t", container, wav, file]);
      assert.equal(statedSampleRate(bytes(file)), rate, file);
    }
    // An ID3v2 tag (with a footer) whose contents look like a frame header at another rate.
    const mp3 = bytes(join(OUT, `rate-${rate}.mp3`));
    const tag = new Uint8Array(10 + 20 + 10);
    tag.set([0x49, 0x44, 0x33, 4, 0, 0x10, 0, 0, 0, 20]);
    tag.set([0xff, 0xfb, 0x94, 0x64], 14); // MPEG-1 layer III at 32 kHz
    const tagged = new Uint8Array(tag.length + mp3.length);
    tagged.set(tag);
    tagged.set(mp3, tag.length);
    assert.equal(statedSampleRate(tagged), rate, `${rate} Hz MP3 behind an ID3v2 tag`);
  }
  for (const junk of [new Uint8Array(0), new TextEncoder().encode("RIFF....WAVEjunk"), new Uint8Array(4096)])
    assert.equal(statedSampleRate(junk), 0);
});

test("serve.mjs: --help, and a busy port or a bad argument is one line on stderr and status 1", async () => {
  const script = join(ROOT, "Source", "Web", "scripts", "serve.mjs");
  const run = (...args) => spawnSync("node", [script, ...args], { encoding: "utf8", timeout: 20000 });
  const help = run("--help");
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^usage: node serve\.mjs \[DIR\] \[PORT\]/);
  const busy = await serve(ROOT, 0);
  try {
    const port = busy.address().port;
    const cases = [
      { args: [ROOT, String(port)], error: `127.0.0.1:${port}: the port is in use` },
      { args: [ROOT, "eighty"], error: "port eighty: not a number from 0 to 65535" },
      { args: [join(OUT, "no-such-folder")], error: `${join(OUT, "no-such-folder")}: no such directory` },
      { args: ["--port", "8000"], error: "bad arguments (usage: node serve.mjs [DIR] [PORT])" },
    ];
    for (const c of cases) {
      const result = run(...c.args);
      assert.deepEqual([result.status, result.stderr, result.stdout], [1, `serve.mjs: error: ${c.error}\n`, ""],
        c.args.join(" "));
    }
  } finally {
    busy.close();
  }
});

test("the worklet reads enabled as the LV2 plugin does: above 0 on, 0 and below off, NaN keeps the state", async () => {
  // The worklet scope, as far as the processor uses it.
  let Processor;
  globalThis.sampleRate = RATE;
  globalThis.AudioWorkletProcessor = class { constructor() { this.port = { postMessage() {} }; } };
  globalThis.registerProcessor = (name, processor) => { if (name === "orvo-limiter") Processor = processor; };
  await import("../../Source/Web/src/worklet.js");
  assert.ok(Processor, "the worklet registered no orvo-limiter");
  // Each row from the state the row before left; the limiter's own bypass is what the processor asked for.
  const steps = [
    [1, true], [0, false], [0.3, true], [-0.5, false], [NaN, false], [1e-45, true], [NaN, true], [-0, false],
    [0.5, true], [Infinity, true], [-Infinity, false], [0.49, true],
  ];
  // Faded with a fade time of 0, a switch is done within two quanta.
  for (const fade of [false, true]) {
    const processor = new Processor({ processorOptions: { fade, fadeTimeMs: 0 } });
    const quantum = () => [[new Float32Array(128), new Float32Array(128)]];
    for (const [value, enabled] of steps) {
      for (let i = 0; i < (fade ? 2 : 1); ++i)
        assert.equal(processor.process(quantum(), quantum(), { enabled: new Float32Array([value]) }), true);
      assert.equal(processor.limiter.bypass, !enabled, `enabled ${value} (fade ${fade})`);
    }
  }
});

test("every argument of every call is checked where it stands, and the error names it", () => {
  const limiter = new Limiter(RATE);
  const a = new Float32Array(10);
  const short = new Float32Array(9);
  const wrongType = [new Float64Array(10), Array.from(a), null, undefined];
  const cases = [
    // [the call, its argument at fault, what is wrong with it]
    ...[-1, 0.5, 2 ** 32, NaN, Infinity, "48000", null, undefined, 48000n].map((rate) =>
      [() => new Limiter(rate), "sampleRate", RangeError]),
    ...wrongType.flatMap((bad) => [
      [() => limiter.process(bad, a, a, a), "left", TypeError],
      [() => limiter.process(a, bad, a, a), "right", TypeError],
      [() => limiter.process(a, a, bad ?? 0, a), "outLeft", TypeError],
      [() => limiter.process(a, a, a, bad ?? 0), "outRight", TypeError],
      [() => limit([bad], RATE), "channels\\[0\\]", TypeError],
      [() => limit([a, bad], RATE), "channels\\[1\\]", TypeError],
    ]),
    [() => limiter.process(a, short), "right", RangeError],
    [() => limiter.process(a, a, short), "outLeft", RangeError],
    [() => limiter.process(a, a, a, short), "outRight", RangeError],
    [() => limiter.process(short, a), "right", RangeError],
    [() => limit([a, short], RATE), "channels\\[1\\]", RangeError],
    [() => limit("left", RATE), "channels", TypeError],
    [() => limit([], RATE), "channels", TypeError],
    ...[-1, 0.5, 2 ** 32, NaN, "48000", undefined].map((rate) => [() => limit([a], rate), "sampleRate", RangeError]),
    ...[-(2 ** 31) - 1, 2 ** 31, 1.5, NaN, Infinity, "200", null].map((ms) =>
      [() => { limiter.fadeTimeMs = ms; }, "fadeTimeMs", RangeError]),
  ];
  for (const [call, argument, error] of cases) {
    assert.throws(call, (e) => e instanceof error && new RegExp(`^${argument}(?![\\w[])`).test(e.message),
      `${call} must throw a ${error.name} naming ${argument}`);
  }
  // The edges that are in range.
  for (const rate of [0, 2 ** 32 - 1]) new Limiter(rate).dispose();
  for (const ms of [-(2 ** 31), 2 ** 31 - 1, 0]) limiter.fadeTimeMs = ms;
  assert.equal(limiter.fadeTimeMs, 0);
  limiter.dispose();
});
