// Shared by the Node and browser tests: a generated test signal, a float WAV reader, and orvolimit.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
// The page's own writer: libsndfile (orvolimit) reads what it writes, so a fault in it shows in every comparison.
import { encodeFloatWav } from "../../Source/Web/page/wav.js";

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const OUT = process.env.ORVO_WEB_OUT ?? join(ROOT, "build", "web");
export const ORVOLIMIT = process.env.ORVOLIMIT ?? join(ROOT, "build", "release", "Source", "Host", "orvolimit");
mkdirSync(OUT, { recursive: true });

// A reproducible stereo signal that makes the limiter work: a chord whose level swells well above full scale,
// drum-like bursts, a quiet stretch (the release), a lone spike and an exact silence at the end. Values are
// rounded to float once here, so every consumer reads the same samples.
export function testSignal(sampleRate = 48000, seconds = 2.5, channels = 2) {
  const frames = Math.round(sampleRate * seconds);
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  let seed = 12345;
  const noise = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 31) - 1;
  for (let i = 0; i < frames; ++i) {
    const t = i / sampleRate;
    const swell = 0.3 + 1.5 * Math.sin(Math.PI * Math.min(t / 1.6, 1)) ** 2;
    const quiet = t > 1.7 && t < 2.1 ? 0.05 : 1;
    const beat = (t * 4) % 1;
    const burst = beat < 0.05 ? 1.6 * (1 - beat / 0.05) : 0;
    for (let c = 0; c < channels; ++c) {
      const chord = Math.sin(2 * Math.PI * (110 + 55 * c) * t) + 0.5 * Math.sin(2 * Math.PI * 277.2 * t + c);
      let x = quiet * (swell * 0.6 * chord + burst * noise());
      if (i === Math.floor(frames * 0.9)) x = c === 0 ? 3.5 : -2.75;
      if (i > frames - 2000) x = 0;
      out[c][i] = x;
    }
  }
  return out;
}

// Reads a float WAV's format and its data chunk's bytes (whatever other chunks the writer added).
export function readFloatWav(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const text = (at) => String.fromCharCode(...bytes.subarray(at, at + 4));
  if (text(0) !== "RIFF" || text(8) !== "WAVE") throw new Error("not a RIFF WAVE file");
  let format = null;
  for (let at = 12; at + 8 <= bytes.length;) {
    const id = text(at);
    const size = view.getUint32(at + 4, true);
    if (id === "fmt ") {
      let tag = view.getUint16(at + 8, true);
      if (tag === 0xfffe) tag = view.getUint16(at + 32, true); // WAVE_FORMAT_EXTENSIBLE: the sub-format GUID
      format = { tag, channels: view.getUint16(at + 10, true), sampleRate: view.getUint32(at + 12, true),
        bits: view.getUint16(at + 22, true) };
    }
    if (id === "data") {
      if (!format) throw new Error("data chunk before fmt chunk");
      const data = new Uint8Array(bytes.subarray(at + 8, at + 8 + size)); // a copy: a Buffer's slice is a view
      const samples = new Float32Array(data.buffer);
      const channels = Array.from({ length: format.channels }, (_, c) =>
        samples.filter((_, i) => i % format.channels === c));
      return { ...format, data, channels };
    }
    at += 8 + size + (size & 1);
  }
  throw new Error("no data chunk");
}

export function writeInput(name, channels, sampleRate) {
  const path = join(OUT, name);
  writeFileSync(path, new Uint8Array(encodeFloatWav(channels, sampleRate)));
  return path;
}

// orvolimit's float path with float output: the native library's bits to compare with.
export function orvolimit(input, output, ...flags) {
  execFileSync(ORVOLIMIT, ["--path", "float", "-b", "float", "-f", "-q", ...flags, input, output]);
  return readFloatWav(readFileSync(output));
}

// The first frame where two channel sets differ in bits, or -1.
export function firstDifference(a, b) {
  if (a.length !== b.length) return `channel count ${a.length} vs ${b.length}`;
  for (let c = 0; c < a.length; ++c) {
    if (a[c].length !== b[c].length) return `channel ${c}: length ${a[c].length} vs ${b[c].length}`;
    const x = new Uint32Array(a[c].buffer, a[c].byteOffset, a[c].length);
    const y = new Uint32Array(b[c].buffer, b[c].byteOffset, b[c].length);
    for (let i = 0; i < x.length; ++i)
      if (x[i] !== y[i]) return `channel ${c} frame ${i}: ${a[c][i]} vs ${b[c][i]}`;
  }
  return -1;
}
