// Limits the decoded channels off the main thread and prepares what the page draws: per-column envelopes of
// input and output, the gain reduction per column, and the WAV file.
import { gainReductionDb, limit } from "../src/index.js";
import { encodeFloatWav } from "./wav.js";

function envelope(channels, columns) {
  const frames = channels[0].length;
  const low = new Float32Array(columns);
  const high = new Float32Array(columns);
  const peak = new Float32Array(columns);
  for (let x = 0; x < columns; ++x) {
    const from = Math.floor((x * frames) / columns);
    const to = Math.max(from + 1, Math.floor(((x + 1) * frames) / columns));
    let lo = 0, hi = 0, pk = 0;
    for (const channel of channels)
      for (let i = from; i < to && i < frames; ++i) {
        const v = channel[i];
        if (v < lo) lo = v;
        if (v > hi) hi = v;
        if (Math.abs(v) > pk) pk = Math.abs(v);
      }
    low[x] = lo;
    high[x] = hi;
    peak[x] = pk;
  }
  return { low, high, peak };
}

function rms(channels) {
  let sum = 0;
  for (const c of channels) for (let i = 0; i < c.length; ++i) sum += c[i] * c[i];
  return Math.sqrt(sum / Math.max(1, channels.length * channels[0].length));
}

self.onmessage = ({ data: { job, channels, sampleRate, columns } }) => {
  try {
    const start = performance.now();
    // Whole percents, so a long file posts at most 99 messages.
    let percent = 0;
    const onProgress = (fraction) => {
      const now = Math.floor(100 * fraction);
      if (now > percent && now < 100) self.postMessage({ job, progress: (percent = now) });
    };
    const output = limit(channels, sampleRate, { onProgress });
    const elapsedMs = performance.now() - start;
    const input = envelope(channels, columns);
    const out = envelope(output, columns);
    // A column's gain against the idle gain, as orvolimit reads it (the package's gainReductionDb): its input
    // peak over its output peak (at most 0 dB; silent columns show none).
    const gainDb = new Float32Array(columns);
    for (let x = 0; x < columns; ++x)
      gainDb[x] = input.peak[x] > 1e-4 ? -gainReductionDb(input.peak[x] / out.peak[x]) : 0;
    const wav = encodeFloatWav(output, sampleRate);
    const stats = { elapsedMs, inputPeak: Math.max(...input.peak), outputPeak: Math.max(...out.peak),
      inputRms: rms(channels), outputRms: rms(output), maxReductionDb: Math.max(0, -Math.min(...gainDb)) };
    self.postMessage({ job, output, input, out, gainDb, wav, stats }, [...output.map((c) => c.buffer), wav]);
  } catch (error) {
    self.postMessage({ job, error: String(error?.message ?? error) });
  }
};
