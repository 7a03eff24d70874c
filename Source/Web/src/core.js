// The JavaScript face of the limiter, over one instance of the WebAssembly module. Shared by the main entry
// (which compiles the module asynchronously, as a page's main thread must) and the AudioWorklet (which compiles
// it synchronously, as it may).
import { BYPASS_FADE, BYPASS_ON, LATENCY_FRAMES, PARAM_BYPASS, PARAM_FADE_TIME_MS, PARAM_RESET_LIMITER, RESULT_OK }
  from "./constants.js";
import { wasmBase64 } from "./wasm-module.js";

export { LATENCY_FRAMES };

// Frames copied through the module's memory per Process call; any length is cut into such calls, which gives
// exactly the output one call would.
const CHUNK_FRAMES = 4096;

// atob exists in pages and Node but not in an AudioWorkletGlobalScope, so the bytes are decoded here.
export function wasmBytes() {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const value = new Uint8Array(128);
  for (let i = 0; i < alphabet.length; ++i) value[alphabet.charCodeAt(i)] = i;
  const text = wasmBase64;
  let length = (text.length / 4) * 3;
  if (text.endsWith("==")) length -= 2;
  else if (text.endsWith("=")) length -= 1;
  const bytes = new Uint8Array(length);
  for (let i = 0, o = 0; i < text.length; i += 4) {
    const n = (value[text.charCodeAt(i)] << 18) | (value[text.charCodeAt(i + 1)] << 12) |
      (value[text.charCodeAt(i + 2)] << 6) | value[text.charCodeAt(i + 3)];
    if (o < length) bytes[o++] = (n >> 16) & 0xff;
    if (o < length) bytes[o++] = (n >> 8) & 0xff;
    if (o < length) bytes[o++] = n & 0xff;
  }
  return bytes;
}

// The module's only import: memory growth is noticed by comparing buffers before each use instead.
export const wasmImports = { env: { emscripten_notify_memory_growth() {} } };

function checkChannel(name, array, frames) {
  if (!(array instanceof Float32Array)) throw new TypeError(`${name} must be a Float32Array`);
  if (frames !== undefined && array.length !== frames)
    throw new RangeError(`${name} has ${array.length} frames, the left input ${frames}`);
}

// Binds the classes to one instantiated module; each Limiter is one library instance in its memory.
export function bindLimiter(instance) {
  const wasm = instance.exports;
  if (typeof wasm._initialize === "function") wasm._initialize();
  // A Limiter that is never disposed is freed once it has been garbage-collected, so the module's memory does
  // not fill up with forgotten instances; dispose() frees at once.
  const forgotten = new FinalizationRegistry(({ effect, bypass, block, pointers }) => {
    if (effect !== 0) wasm.Deallocate(effect);
    if (bypass !== 0) wasm.OrvoBypassFree(bypass);
    wasm.free(block);
    wasm.free(pointers);
  });

  // With keepLatency, a Limiter is the front-end layer's bypass record instead of a bare library instance: the
  // output lags the input by the latency whether limiting or bypassed (the library's own bypass is undelayed).
  class Limiter {
    #effect = 0; // the library instance, or 0 with keepLatency
    #bypass = 0; // the layer's bypass record, or 0 without
    #block = 0; // 2 x CHUNK_FRAMES floats: left, then right
    #pointers = 0; // the planar channel-pointer pair, then one int32 for SetParam's value
    #sampleRate;
    #heap = null; // the memory buffer and frame count the two views below were made for
    #viewFrames = 0;
    #heapLeft = null;
    #heapRight = null;

    constructor(sampleRate, { keepLatency = false } = {}) {
      if (!Number.isInteger(sampleRate) || sampleRate < 0 || sampleRate > 0xffffffff)
        throw new RangeError(`sampleRate must be a whole number of Hz from 0 to 4294967295, not ${sampleRate}`);
      if (typeof keepLatency !== "boolean") throw new TypeError("keepLatency must be a boolean");
      this.#sampleRate = sampleRate;
      if (keepLatency) this.#bypass = wasm.OrvoBypassCreate(sampleRate >>> 0);
      else this.#effect = wasm.InitEffect(32, 2, 0, sampleRate >>> 0);
      this.#block = wasm.malloc(CHUNK_FRAMES * 2 * 4);
      this.#pointers = wasm.malloc(12);
      if ((this.#effect === 0 && this.#bypass === 0) || this.#block === 0 || this.#pointers === 0) {
        this.dispose();
        throw new Error("orvolimiter: out of memory");
      }
      const words = new Uint32Array(wasm.memory.buffer, this.#pointers, 2);
      words[0] = this.#block;
      words[1] = this.#block + CHUNK_FRAMES * 4;
      forgotten.register(this, { effect: this.#effect, bypass: this.#bypass, block: this.#block,
        pointers: this.#pointers }, this);
    }

    get sampleRate() { return this.#sampleRate; }
    get latency() { return LATENCY_FRAMES; }
    get keepLatency() { return this.#bypass !== 0; }

    get bypass() {
      this.#live();
      if (this.#bypass !== 0) return wasm.OrvoBypassLimiting(this.#bypass) === 0;
      return wasm.GetParam(this.#effect, PARAM_BYPASS) === 1;
    }
    set bypass(on) {
      this.#live();
      if (this.#bypass !== 0) wasm.OrvoBypassSwitch(this.#bypass, on ? 0 : 1, 0);
      else this.#set(PARAM_BYPASS, on ? BYPASS_ON : 0);
    }

    fadeBypass(on) {
      this.#live();
      if (this.#bypass !== 0) wasm.OrvoBypassSwitch(this.#bypass, on ? 0 : 1, 1);
      else this.#set(PARAM_BYPASS, (on ? BYPASS_ON : 0) | BYPASS_FADE);
    }

    get fadeTimeMs() {
      this.#live();
      if (this.#bypass !== 0) return wasm.OrvoBypassFadeTime(this.#bypass);
      return wasm.GetParam(this.#effect, PARAM_FADE_TIME_MS);
    }
    set fadeTimeMs(ms) {
      if (!Number.isInteger(ms) || ms < -0x80000000 || ms > 0x7fffffff)
        throw new RangeError(`fadeTimeMs must be a whole number of ms in the int32 range, not ${ms}`);
      this.#live();
      if (this.#bypass !== 0) wasm.OrvoBypassSetFadeTime(this.#bypass, ms);
      else this.#set(PARAM_FADE_TIME_MS, ms);
    }

    reset() {
      this.#live();
      if (this.#bypass !== 0) {
        wasm.OrvoBypassReset(this.#bypass);
        return;
      }
      const result = wasm.SetParam(this.#live(), PARAM_RESET_LIMITER, 0);
      if (result !== RESULT_OK) throw new Error(`orvolimiter: reset failed (result ${result})`);
    }

    process(left, right, outLeft = left, outRight = right) {
      this.#live();
      checkChannel("left", left);
      const frames = left.length;
      checkChannel("right", right, frames);
      checkChannel("outLeft", outLeft, frames);
      checkChannel("outRight", outRight, frames);
      for (let done = 0; done < frames;) {
        const n = Math.min(CHUNK_FRAMES, frames - done);
        // Another instance's allocation may have grown (and so replaced) the memory since the views were made.
        if (wasm.memory.buffer !== this.#heap || n !== this.#viewFrames) {
          this.#heap = wasm.memory.buffer;
          this.#viewFrames = n;
          this.#heapLeft = new Float32Array(this.#heap, this.#block, n);
          this.#heapRight = new Float32Array(this.#heap, this.#block + CHUNK_FRAMES * 4, n);
        }
        const whole = n === frames;
        this.#heapLeft.set(whole ? left : left.subarray(done, done + n));
        this.#heapRight.set(whole ? right : right.subarray(done, done + n));
        if (this.#bypass !== 0) {
          wasm.OrvoBypassProcess(this.#bypass, this.#pointers, n);
        } else {
          const result = wasm.Process(this.#pointers, this.#pointers, this.#effect, n);
          if (result !== RESULT_OK) throw new Error(`orvolimiter: Process failed (result ${result})`);
        }
        outLeft.set(this.#heapLeft, done);
        outRight.set(this.#heapRight, done);
        done += n;
      }
    }

    dispose() {
      forgotten.unregister(this);
      if (this.#effect !== 0) wasm.Deallocate(this.#effect);
      if (this.#bypass !== 0) wasm.OrvoBypassFree(this.#bypass);
      if (this.#block !== 0) wasm.free(this.#block);
      if (this.#pointers !== 0) wasm.free(this.#pointers);
      this.#effect = this.#bypass = this.#block = this.#pointers = 0;
      this.#heap = this.#heapLeft = this.#heapRight = null;
    }

    #live() {
      if (this.#effect === 0 && this.#bypass === 0) throw new Error("orvolimiter: the Limiter was disposed");
      return this.#effect;
    }

    #set(param, value) {
      const effect = this.#live();
      new Int32Array(wasm.memory.buffer, this.#pointers + 8, 1)[0] = value;
      const result = wasm.SetParam(effect, param, this.#pointers + 8);
      if (result !== RESULT_OK) throw new Error(`orvolimiter: SetParam failed (result ${result})`);
    }
  }

  // Limits whole channels at once. With compensateLatency the output is aligned with the input (the first 131
  // limited frames are dropped and 131 frames of silence push the last ones out), as orvolimit writes a file;
  // without, it is the raw delayed stream. Either way each output has the input's length. One channel is limited
  // as a stereo pair of itself, as orvolimit does with a mono file. onProgress(fraction) is called after each second
  // of audio (the cut changes no output bit), for long files.
  function limit(channels, sampleRate, { compensateLatency = true, onProgress } = {}) {
    if (!Array.isArray(channels) || channels.length < 1 || channels.length > 2)
      throw new TypeError("channels must be an array of one or two Float32Arrays");
    checkChannel("channels[0]", channels[0]);
    const frames = channels[0].length;
    if (channels.length === 2) checkChannel("channels[1]", channels[1], frames);
    if (onProgress !== undefined && typeof onProgress !== "function")
      throw new TypeError("onProgress must be a function");
    const skip = compensateLatency ? LATENCY_FRAMES : 0;
    const left = new Float32Array(frames + skip);
    left.set(channels[0]);
    const right = new Float32Array(frames + skip);
    right.set(channels[channels.length - 1]);
    const limiter = new Limiter(sampleRate);
    const step = onProgress ? Math.max(4096, sampleRate) : left.length;
    try {
      for (let at = 0; at < left.length; at += step) {
        const to = Math.min(left.length, at + step);
        limiter.process(left.subarray(at, to), right.subarray(at, to));
        onProgress?.(to / left.length);
      }
    } finally {
      limiter.dispose();
    }
    const out = [left.slice(skip)];
    if (channels.length === 2) out.push(right.slice(skip));
    return out;
  }

  // The gain quiet audio gets, measured through the library at orvolimit's probe rate, and a gain reduction read
  // against it (the front-end layer's, so the page reads it as orvolimit does): inputOverOutput is a sample's
  // input over its output; a gain at or above the idle gain is 0 dB, an output of 0 for a sound input Infinity.
  const idleGain = wasm.OrvoIdleGain(48000);
  function gainReductionDb(inputOverOutput) {
    if (typeof inputOverOutput !== "number") throw new TypeError("inputOverOutput must be a number");
    return wasm.OrvoGainReductionDb(inputOverOutput, idleGain);
  }

  return { Limiter, limit, idleGain, gainReductionDb };
}
