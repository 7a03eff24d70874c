// Compiled by tsc (never run): the declarations accept the documented uses and refuse wrong ones.
import { LATENCY_FRAMES, Limiter, createLimiterNode, limit, workletUrl } from "orvolimiter";

const limiter = new Limiter(48000);
const left = new Float32Array(128);
const right = new Float32Array(128);
limiter.process(left, right);
limiter.process(left, right, new Float32Array(128), new Float32Array(128));
limiter.bypass = !limiter.bypass;
limiter.fadeBypass(true);
limiter.fadeTimeMs = limiter.fadeTimeMs + 1;
const frames: number = limiter.latency + LATENCY_FRAMES;
limiter.reset();
limiter.dispose();
const [outLeft]: Float32Array[] = limit([left, right], 44100, { compensateLatency: false });
limit([left], 48000, { onProgress: (fraction: number) => console.log(fraction.toFixed(2)) });
const url: string = workletUrl;

async function live(context: AudioContext): Promise<number> {
  const node = await createLimiterNode(context, { fade: false, fadeTimeMs: 50 });
  node.enabled.setValueAtTime(0, context.currentTime + 1);
  node.connect(context.destination);
  await node.reset();
  return node.latencySeconds + node.latency;
}

// @ts-expect-error: channels are Float32Arrays
limiter.process([0], [0]);
// @ts-expect-error: the latency is read-only
limiter.latency = 5;
// @ts-expect-error: the option is named compensateLatency
limit([left], 48000, { compensate: false });

export { frames, outLeft, url, live };
