// The package and the page in headless Chromium (the system's, never a downloaded one): the page's WAV equals
// orvolimit's float output bit for bit, online and offline; the AudioWorklet in an OfflineAudioContext equals
// the library's raw output; and nothing is logged as an error.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { Limiter } from "orvolimiter";
import { serve } from "../../Source/Web/scripts/serve.mjs";
import { ORVOLIMIT, OUT, ROOT, firstDifference, orvolimit, readFloatWav, testSignal, writeInput } from "./support.mjs";

const RATE = 48000;
const signal = testSignal(RATE);
const inputWav = writeInput("browser-input.wav", signal, RATE);
const limited = orvolimit(inputWav, join(OUT, "browser-orvolimit.wav"));
const raw = orvolimit(inputWav, join(OUT, "browser-orvolimit-raw.wav"), "--raw");

let server, context, base, profile;
const problems = [];

function executable() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

before(async () => {
  server = await serve(ROOT);
  base = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), "orvo-chromium-"));
  const root = process.getuid?.() === 0;
  context = await chromium.launchPersistentContext(profile, {
    executablePath: executable(),
    headless: true,
    // The sandbox needs an unprivileged user; only root goes without it.
    chromiumSandbox: !root,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
    acceptDownloads: true,
    viewport: { width: 1100, height: 900 },
  });
  context.on("page", watch);
  context.on("serviceworker", (worker) => worker.on("console", (m) => m.type() === "error" && problems.push(m.text())));
});

after(async () => {
  await context?.close();
  server?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

function watch(page) {
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`${page.url()}: ${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`${page.url()}: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`${page.url()}: failed to load ${r.url()}`));
}

async function limitInPage(page, tag, file = inputWav, expected = limited, load = () => page.setInputFiles("#file", file)) {
  await load();
  await page.waitForSelector('#status[data-state="done"], #status[data-state="error"]', { timeout: 60000 });
  assert.equal(await page.getAttribute("#status", "data-state"), "done", await page.textContent("#status"));
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
  assert.equal(download.suggestedFilename(), basename(file, ".wav") + "-limited.wav");
  const path = join(OUT, `page-download-${tag}.wav`);
  await download.saveAs(path);
  const wav = readFloatWav(readFileSync(path));
  assert.deepEqual([wav.tag, wav.channels.length, wav.sampleRate, wav.bits],
    [3, expected.channels.length, expected.sampleRate, 32]);
  assert.equal(Buffer.compare(Buffer.from(wav.data), Buffer.from(expected.data)), 0,
    `the page's samples differ from orvolimit's: ${firstDifference(wav.channels, expected.channels)}`);
}

test("the page limits a file to orvolimit's bits, and again offline once loaded", async () => {
  const page = await context.newPage();
  await page.goto(`${base}/Source/Web/page/`);
  await page.waitForSelector('#status[data-state="ready"]');
  await page.evaluate(() => navigator.serviceWorker.ready);
  await limitInPage(page, "online");
  // Gain reduction is a positive figure below the gain quiet audio gets, as orvolimit reports it.
  const stats = await page.textContent("#stats");
  const reduction = /most gain reduction\s*(\d+\.\d) dB/.exec(stats);
  assert.ok(reduction && Number(reduction[1]) > 0, stats);
  // The signal's lone spike passes full scale in the float output: a signed level and a warning.
  const peak = Math.max(...limited.channels.map((c) => Math.max(...c.map(Math.abs))));
  assert.ok(peak > 1, `the test signal's output peak ${peak} should pass full scale`);
  assert.match(stats, new RegExp(`output peak\\s*\\+${(Math.round(200 * Math.log10(peak)) / 10).toFixed(1)} dBFS — above full scale`));
  await page.screenshot({ path: join(OUT, "page.png"), fullPage: true });

  // A/B playback starts and switches without errors (level match on).
  await page.check("#match");
  await page.click("#play");
  await page.check('input[value="input"]');
  await page.check('input[value="output"]');
  await page.click("#play");

  await context.setOffline(true);
  try {
    await page.reload();
    await page.waitForSelector('#status[data-state="ready"]');
    // What the cache does not hold really is out of reach now (the failure this logs is expected).
    const logged = problems.length;
    assert.equal(await page.evaluate(() => fetch("/README.md").then(() => "reached", () => "unreachable")),
      "unreachable");
    await page.waitForTimeout(100);
    problems.splice(logged);
    await limitInPage(page, "offline");
  } finally {
    await context.setOffline(false);
  }
  await page.close();
});

test("a dropped file is limited like a picked one; a bad file is reported; a newer file replaces one in progress", async () => {
  const page = await context.newPage();
  await page.goto(`${base}/Source/Web/page/`);
  await page.waitForSelector('#status[data-state="ready"]');
  const drop = () => page.evaluate(({ base64, name }) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const dataTransfer = new DataTransfer();
    dataTransfer.items.add(new File([bytes], name, { type: "audio/wav" }));
    document.getElementById("drop").dispatchEvent(new DragEvent("drop", { dataTransfer, bubbles: true, cancelable: true }));
  }, { base64: readFileSync(inputWav).toString("base64"), name: basename(inputWav) });
  await limitInPage(page, "dropped", inputWav, limited, drop);
  // A file that is not audio is reported on the page, and the last result stays offered.
  const junk = join(OUT, "not-audio.wav");
  writeFileSync(junk, "RIFF....WAVEjunk");
  await page.setInputFiles("#file", junk);
  await page.waitForSelector('#status[data-state="error"]');
  assert.match(await page.textContent("#status"), /not-audio\.wav: cannot be decoded/);
  assert.equal(await page.getAttribute("#download", "aria-disabled"), "false");
  // A file opened while another is still being decoded or limited replaces it: the page ends with the second.
  const long = writeInput("browser-long.wav", testSignal(RATE, 20), RATE);
  await limitInPage(page, "replaced", inputWav, limited, async () => {
    await page.setInputFiles("#file", long);
    await page.setInputFiles("#file", inputWav);
  });
  await page.waitForTimeout(500);
  assert.match(await page.textContent("#status"), /^done: browser-input\.wav/);
  assert.equal(await page.getAttribute("#download", "download"), "browser-input-limited.wav");
  await page.close();
});

test("a 24-bit file (orvolimit's demo) and a mono 44.1 kHz file keep their samples, rate and channels", async () => {
  const demo = join(OUT, "browser-demo.wav");
  execFileSync(ORVOLIMIT, ["--make-demo", demo, "-f"]);
  const mono = writeInput("browser-mono.wav", testSignal(44100, 1.2, 1), 44100);
  const page = await context.newPage();
  await page.goto(`${base}/Source/Web/page/`);
  await page.waitForSelector('#status[data-state="ready"]');
  for (const file of [mono, demo])
    await limitInPage(page, basename(file, ".wav"), file, orvolimit(file, file.replace(/\.wav$/, "-orvolimit.wav")));
  // The picture for the documentation: real music rather than the test signal.
  await page.screenshot({ path: join(OUT, "page-demo.png"), fullPage: true });
  await page.close();
});

test("a long file shows its progress; an MP3 is decoded at the rate its frames state", async () => {
  const page = await context.newPage();
  await page.goto(`${base}/Source/Web/page/`);
  await page.waitForSelector('#status[data-state="ready"]');
  await page.evaluate(() => {
    window.statuses = [];
    new MutationObserver(() => window.statuses.push(document.getElementById("status").textContent))
      .observe(document.getElementById("status"), { childList: true, characterData: true, subtree: true });
  });
  const long = writeInput("browser-progress.wav", testSignal(RATE, 30), RATE);
  await page.setInputFiles("#file", long);
  await page.waitForSelector('#status[data-state="done"], #status[data-state="error"]', { timeout: 60000 });
  const percents = (await page.evaluate(() => window.statuses))
    .map((text) => /^limiting browser-progress\.wav… (\d+) %$/.exec(text)?.[1]).filter(Boolean).map(Number);
  assert.ok(percents.length >= 10, `progress shown ${percents.length} times`);
  assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
  assert.ok(percents.every((p) => p > 0 && p < 100), String(percents));

  for (const rate of [44100, 32000]) {
    const mp3 = join(OUT, `browser-${rate}.mp3`);
    execFileSync(ORVOLIMIT, ["-q", "-f", "--no-meter", writeInput(`browser-${rate}-input.wav`,
      testSignal(rate, 1.5), rate), mp3]);
    await page.setInputFiles("#file", mp3);
    await page.waitForFunction((name) => {
      const status = document.getElementById("status");
      return ["done", "error"].includes(status.dataset.state) && status.textContent.includes(name);
    }, basename(mp3), { timeout: 60000 });
    assert.equal(await page.getAttribute("#status", "data-state"), "done", await page.textContent("#status"));
    const stats = await page.textContent("#stats");
    assert.match(stats, new RegExp(`${basename(mp3)}, stereo, ${rate} Hz`), stats);
    assert.doesNotMatch(stats, /reads no sample rate/);
  }
  await page.close();
});

// The same stream through the package's Limiter in 128-frame calls, with the node's switches at those calls; the
// worklet keeps the latency on bypass, as a keepLatency Limiter does.
function quantumReference({ switches = [], resets = [], fade = true, fadeTimeMs }) {
  const limiter = new Limiter(RATE, { keepLatency: true });
  if (fadeTimeMs !== undefined) limiter.fadeTimeMs = fadeTimeMs;
  const out = [new Float32Array(signal[0].length), new Float32Array(signal[0].length)];
  let enabled = true;
  for (let q = 0; q * 128 < signal[0].length; ++q) {
    const change = switches.findLast((s) => s.quantum <= q);
    const want = change ? change.enabled === 1 : true;
    if (want !== enabled) {
      enabled = want;
      if (fade) limiter.fadeBypass(!enabled);
      else limiter.bypass = !enabled;
    }
    if (resets.includes(q)) limiter.reset();
    const from = q * 128;
    const to = Math.min(from + 128, signal[0].length);
    limiter.process(signal[0].subarray(from, to), signal[1].subarray(from, to), out[0].subarray(from, to),
      out[1].subarray(from, to));
  }
  limiter.dispose();
  return out;
}

test("the AudioWorklet in an OfflineAudioContext gives the library's raw output, with switches and resets; bypassed, the input delayed by the latency", async () => {
  const page = await context.newPage();
  await page.goto(`${base}/Tests/web/worklet.html`);
  await page.waitForFunction(() => document.title === "ready");
  const cases = [
    { name: "always enabled (orvolimit --raw)", expected: raw.channels },
    // Bypassed frames (from..to) once the fade is over (50 ms down and up: 4800 frames).
    { name: "faded off and on", switches: [{ quantum: 200, enabled: 0 }, { quantum: 500, enabled: 1 }],
      fadeTimeMs: 50, bypassed: [200 * 128 + 4802, 500 * 128], limited: [500 * 128 + 4802, signal[0].length] },
    { name: "switched at once", fade: false, switches: [{ quantum: 300, enabled: 0 }, { quantum: 301, enabled: 1 },
      { quantum: 640, enabled: 0 }], bypassed: [640 * 128, signal[0].length], limited: [301 * 128, 640 * 128] },
    { name: "faded with a fade time of 0", fadeTimeMs: 0, switches: [{ quantum: 50, enabled: 0 }],
      bypassed: [50 * 128, signal[0].length] },
    { name: "reset twice while limiting", resets: [100, 333] },
  ];
  const left = Array.from(signal[0]);
  const right = Array.from(signal[1]);
  for (const c of cases) {
    const result = await page.evaluate((args) => window.renderWorklet(args),
      { left, right, sampleRate: RATE, switches: c.switches, resets: c.resets, fade: c.fade,
        fadeTimeMs: c.fadeTimeMs });
    assert.equal(result.latency, 131);
    assert.equal(result.latencySeconds, 131 / RATE);
    const got = result.channels.map((bits) => new Float32Array(Uint32Array.from(bits).buffer));
    const expected = c.expected ?? quantumReference(c);
    assert.equal(firstDifference(got, expected), -1, c.name);
    // Independently of the reference: bypassed output is the input 131 frames late, and once back on, the
    // library's own raw output (orvolimit --raw), the limiter having run on through the bypass.
    const part = (channels, [from, to]) => channels.map((x) => x.subarray(from, to));
    if (c.bypassed) {
      const late = signal.map((x) => {
        const out = new Float32Array(x.length);
        out.set(x.subarray(0, x.length - 131), 131);
        return out;
      });
      assert.equal(firstDifference(part(got, c.bypassed), part(late, c.bypassed)), -1, `${c.name}: bypassed`);
    }
    if (c.limited)
      assert.equal(firstDifference(part(got, c.limited), part(raw.channels, c.limited)), -1, `${c.name}: limited`);
  }
  await page.close();
});

test("no page, worker or worklet logged an error or a warning", () => {
  assert.deepEqual(problems, []);
});
