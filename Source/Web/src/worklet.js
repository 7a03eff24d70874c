// AudioWorklet processor "orvo-limiter": one limiter on a live stereo stream, one call per render quantum. It
// runs on the front-end layer's bypass (keepLatency), so the output lags the input by the latency whether
// enabled or not and switching `enabled` never makes the latency jump. Loaded by createLimiterNode (index.js); the worklet scope may compile the small module synchronously.
import { LATENCY_FRAMES, bindLimiter, wasmBytes, wasmImports } from "./core.js";

const instance = new WebAssembly.Instance(new WebAssembly.Module(wasmBytes()), wasmImports);
const { Limiter } = bindLimiter(instance);

class OrvoLimiterProcessor extends AudioWorkletProcessor {
  static get parameterDescriptors() {
    // k-rate: read once per render quantum, so a change takes effect at the next one.
    return [{ name: "enabled", defaultValue: 1, minValue: 0, maxValue: 1, automationRate: "k-rate" }];
  }

  constructor(options) {
    super();
    const { fade = true, fadeTimeMs } = options?.processorOptions ?? {};
    this.limiter = new Limiter(sampleRate, { keepLatency: true });
    if (fadeTimeMs !== undefined) this.limiter.fadeTimeMs = fadeTimeMs;
    this.fade = fade;
    this.enabled = true;
    this.silence = new Float32Array(128);
    this.discard = new Float32Array(128);
    // Each message is answered once handled, so a host can tell from when on it applies.
    this.port.onmessage = ({ data }) => {
      if (data === "reset" && this.limiter) this.limiter.reset();
      if (data === "dispose" && this.limiter) {
        this.limiter.dispose();
        this.limiter = null;
      }
      this.port.postMessage({ done: data });
    };
    this.port.postMessage({ latency: LATENCY_FRAMES });
  }

  process(inputs, outputs, parameters) {
    if (!this.limiter) return false;
    // As the LV2 plugin reads its enabled port: above 0 on, 0 and below off, NaN keeps the state.
    const value = parameters.enabled[0];
    const enabled = value > 0 ? true : value <= 0 ? false : this.enabled;
    if (enabled !== this.enabled) {
      this.enabled = enabled;
      if (this.fade) this.limiter.fadeBypass(!enabled);
      else this.limiter.bypass = !enabled;
    }
    const output = outputs[0];
    const frames = output[0].length;
    if (this.silence.length !== frames) {
      this.silence = new Float32Array(frames);
      this.discard = new Float32Array(frames);
    }
    // An unconnected input has no channels; the limiter still runs on silence so its delayed tail comes out.
    const input = inputs[0];
    const left = input.length > 0 ? input[0] : this.silence;
    const right = input.length > 1 ? input[1] : left;
    this.limiter.process(left, right, output[0], output.length > 1 ? output[1] : this.discard);
    return true;
  }
}

registerProcessor("orvo-limiter", OrvoLimiterProcessor);
