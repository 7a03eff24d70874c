// orvolimiter: the OrvoLimiter stereo lookahead peak limiter, compiled to WebAssembly, for Node and browsers.
import { LATENCY_FRAMES, bindLimiter, wasmBytes, wasmImports } from "./core.js";

const { instance } = await WebAssembly.instantiate(wasmBytes(), wasmImports);

export const { Limiter, limit, idleGain, gainReductionDb } = bindLimiter(instance);
export { LATENCY_FRAMES };

// The URL of the AudioWorklet module, for audioWorklet.addModule.
export const workletUrl = new URL("./worklet.js", import.meta.url).href;

// Loads the worklet into the context (once per context) and makes an AudioWorkletNode that limits a stereo
// stream; a mono input is limited as a pair of itself. The node's "enabled" AudioParam switches the limiter
// (through a fade unless processorOptions.fade is false); its output lags the input by node.latency frames,
// enabled or not: the processor keeps the latency on bypass.
const loading = new WeakMap(); // context -> its addModule promise, shared by nodes made at the same time
export async function createLimiterNode(context, { fade = true, fadeTimeMs } = {}) {
  if (!loading.has(context)) loading.set(context, context.audioWorklet.addModule(workletUrl));
  await loading.get(context);
  const node = new AudioWorkletNode(context, "orvo-limiter", {
    numberOfInputs: 1,
    numberOfOutputs: 1,
    outputChannelCount: [2],
    channelCount: 2,
    channelCountMode: "explicit",
    channelInterpretation: "speakers",
    processorOptions: { fade, fadeTimeMs },
  });
  // reset and dispose resolve once the processor has handled them: from its next render quantum on.
  const pending = [];
  node.port.onmessage = ({ data }) => {
    if (data?.done !== undefined) pending.shift()?.();
  };
  const send = (message) => new Promise((resolve) => {
    pending.push(resolve);
    node.port.postMessage(message);
  });
  Object.defineProperties(node, {
    enabled: { value: node.parameters.get("enabled") },
    latency: { value: LATENCY_FRAMES },
    latencySeconds: { value: LATENCY_FRAMES / context.sampleRate },
    reset: { value: () => send("reset") },
    dispose: { value: () => send("dispose") },
  });
  return node;
}
