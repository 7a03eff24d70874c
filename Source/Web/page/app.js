// The page: decode a file, have the worker limit it, draw what happened, play A/B, offer the WAV.
import { statedSampleRate } from "./wav.js";

const $ = (id) => document.getElementById(id);
const COLUMNS = 1000;
const FALLBACK_RATE = 48000;

const worker = new Worker(new URL("./limit-worker.js", import.meta.url), { type: "module" });
let current = null; // { name, sampleRate, input: AudioBuffer, output: AudioBuffer, gain (level match) }
let playback = null; // { context, source, gain, which, startedAt, offset }
let downloadUrl = null;
let latestJob = 0; // a file opened while another is still being limited replaces it

function setStatus(text, state = "") {
  $("status").textContent = text;
  $("status").dataset.state = state;
}

if ("serviceWorker" in navigator) {
  // Caches the page and the package so that it works offline after the first visit.
  navigator.serviceWorker.register(new URL("./sw.js", import.meta.url)).catch((error) =>
    setStatus(`offline use unavailable: ${error.message}`));
}

async function open(file) {
  const job = ++latestJob;
  stop();
  setStatus(`decoding ${file.name}…`, "busy");
  const bytes = new Uint8Array(await file.arrayBuffer());
  // decodeAudioData resamples to its context's rate, so the context takes the rate the file's header states.
  let sampleRate = statedSampleRate(bytes);
  const resampled = !(sampleRate >= 3000 && sampleRate <= 768000);
  if (resampled) sampleRate = FALLBACK_RATE;
  let decoded;
  try {
    decoded = await new OfflineAudioContext(1, 1, sampleRate).decodeAudioData(bytes.buffer);
  } catch (error) {
    if (job === latestJob) setStatus(`${file.name}: cannot be decoded here (${error?.message ?? error})`, "error");
    return;
  }
  if (job !== latestJob) return;
  if (decoded.length === 0) {
    setStatus(`${file.name}: holds no audio`, "error");
    return;
  }
  if (decoded.numberOfChannels > 2) {
    setStatus(`${file.name}: has ${decoded.numberOfChannels} channels; only mono and stereo can be limited`, "error");
    return;
  }
  const channels = Array.from({ length: decoded.numberOfChannels }, (_, c) => decoded.getChannelData(c).slice());
  setStatus(`limiting ${file.name}…`, "busy");
  const result = await new Promise((resolve) => {
    worker.addEventListener("message", function answer({ data }) {
      if (data.job !== job) return;
      if (data.progress !== undefined) {
        if (job === latestJob) setStatus(`limiting ${file.name}… ${data.progress} %`, "busy");
        return;
      }
      worker.removeEventListener("message", answer);
      resolve(data);
    });
    worker.postMessage({ job, channels, sampleRate, columns: COLUMNS });
  });
  if (job !== latestJob) return;
  if (result.error) {
    setStatus(`${file.name}: ${result.error}`, "error");
    return;
  }
  const output = new AudioBuffer({ length: decoded.length, numberOfChannels: result.output.length, sampleRate });
  result.output.forEach((c, i) => output.copyToChannel(c, i));
  const s = result.stats;
  current = { name: file.name, sampleRate, input: decoded, output, gain: s.outputRms > 0 ? s.inputRms / s.outputRms : 1 };

  // One scale for both, so what the limiter took away is seen; full scale (±1) is marked.
  const scale = 1.1 * Math.max(1, s.inputPeak, s.outputPeak);
  drawWave($("input-wave"), result.input, "#888", scale);
  drawWave($("output-wave"), result.out, "#2b7de9", scale);
  drawGain($("gain"), result.gainDb);
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = URL.createObjectURL(new Blob([result.wav], { type: "audio/wav" }));
  const link = $("download");
  link.href = downloadUrl;
  link.download = file.name.replace(/\.[^.]*$/, "") + "-limited.wav";
  link.setAttribute("aria-disabled", "false");
  $("play").disabled = false;
  const matchDb = 20 * Math.log10(current.gain);
  $("match-db").textContent = `(output ${matchDb >= 0 ? "+" : ""}${matchDb.toFixed(1)} dB)`;
  const stats = [
    ["file", `${file.name}, ${decoded.numberOfChannels === 1 ? "mono" : "stereo"}, ${sampleRate} Hz${resampled ? " (decoded at this rate: the page reads no sample rate from this kind of file)" : ""}`],
    ["duration", `${decoded.duration.toFixed(2)} s (${decoded.length} frames)`],
    ["input peak", `${dB(s.inputPeak)} dBFS`],
    ["output peak", `${dB(s.outputPeak)} dBFS${s.outputPeak > 1 ? " — above full scale: the float output is not clamped; a 16- or 24-bit copy of it would clip" : ""}`],
    ["most gain reduction", `${s.maxReductionDb.toFixed(1)} dB`],
    ["limited in", `${s.elapsedMs.toFixed(0)} ms`],
  ];
  $("stats").replaceChildren(...stats.flatMap(([k, v]) => [el("dt", k), el("dd", v)]));
  setStatus(`done: ${file.name} limited`, "done");
}

// Signed, as orvolimit prints levels: "+2.5", "-0.8", "0.0".
const dB = (x) => {
  if (!(x > 0)) return "-inf";
  const db = Math.round(200 * Math.log10(x)) / 10 || 0;
  return `${db > 0 ? "+" : ""}${db.toFixed(1)}`;
};
function el(tag, text) {
  const e = document.createElement(tag);
  e.textContent = text;
  return e;
}

function prepare(canvas) {
  const ctx = canvas.getContext("2d");
  const { width, height } = canvas;
  ctx.clearRect(0, 0, width, height);
  return { ctx, width, height };
}

function drawWave(canvas, { low, high }, color, scale) {
  const { ctx, width, height } = prepare(canvas);
  const y = (v) => height / 2 - (v / scale) * (height / 2);
  ctx.strokeStyle = "rgba(128,128,128,.5)";
  ctx.setLineDash([4, 4]);
  for (const v of [1, -1]) {
    ctx.beginPath();
    ctx.moveTo(0, y(v));
    ctx.lineTo(width, y(v));
    ctx.stroke();
  }
  ctx.setLineDash([]);
  ctx.fillStyle = color;
  for (let x = 0; x < low.length; ++x) {
    const top = y(high[x]);
    ctx.fillRect((x * width) / low.length, top, Math.max(1, width / low.length), Math.max(1, y(low[x]) - top));
  }
}

function drawGain(canvas, gainDb) {
  const { ctx, width, height } = prepare(canvas);
  // Whole 6 dB steps down to the deepest reduction, at least 12 dB.
  const RANGE = Math.max(12, 6 * Math.ceil(-Math.min(...gainDb) / 6));
  const y = (db) => (Math.min(RANGE, -db) / RANGE) * (height - 10) + 5;
  ctx.fillStyle = "rgba(128,128,128,.8)";
  ctx.font = "10px system-ui";
  ctx.strokeStyle = "rgba(128,128,128,.4)";
  for (let db = 0; db >= -RANGE; db -= 6) {
    ctx.beginPath();
    ctx.moveTo(0, y(db));
    ctx.lineTo(width, y(db));
    ctx.stroke();
    ctx.fillText(`${db} dB`, 4, db === 0 ? y(db) + 10 : y(db) - 2);
  }
  ctx.strokeStyle = "#e9552b";
  ctx.lineWidth = 1.5;
  ctx.beginPath();
  for (let x = 0; x < gainDb.length; ++x) ctx.lineTo((x * width) / gainDb.length, y(gainDb[x]));
  ctx.stroke();
}

// A/B: one source at a time; switching keeps the position (the output is latency compensated, so they align).
function which() {
  return document.querySelector('input[name="ab"]:checked').value;
}

function start(offset) {
  if (!current) return;
  const context = playback?.context ?? new AudioContext({ sampleRate: current.sampleRate });
  const source = new AudioBufferSourceNode(context, { buffer: which() === "input" ? current.input : current.output });
  const gain = new GainNode(context, { gain: which() === "output" && $("match").checked ? current.gain : 1 });
  source.connect(gain).connect(context.destination);
  source.onended = () => {
    if (playback?.source === source) stop();
  };
  source.start(0, offset);
  playback = { context, source, gain, startedAt: context.currentTime - offset };
  $("play").textContent = "Stop";
}

function stop() {
  if (!playback) return;
  const { source } = playback;
  playback = { context: playback.context };
  source.onended = null;
  source.stop();
  $("play").textContent = "Play";
}

function position() {
  return playback?.source ? playback.context.currentTime - playback.startedAt : 0;
}

$("play").addEventListener("click", () => (playback?.source ? stop() : start(0)));
for (const radio of document.querySelectorAll('input[name="ab"]'))
  radio.addEventListener("change", () => {
    if (!playback?.source) return;
    const at = position();
    stop();
    start(at);
  });
$("match").addEventListener("change", () => {
  if (playback?.gain) playback.gain.gain.value = which() === "output" && $("match").checked ? current.gain : 1;
});

$("file").addEventListener("change", () => {
  const file = $("file").files[0];
  if (file) open(file);
});
const drop = $("drop");
drop.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  const file = event.dataTransfer.files[0];
  if (file) open(file);
});
setStatus("ready: choose or drop a file", "ready");
