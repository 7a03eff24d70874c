/** Frames by which the limited output lags the input (131, at every sample rate). */
export const LATENCY_FRAMES: 131;

export interface LimiterOptions {
  /** Keep the latency on bypass (default false): bypassed output is the input delayed by the latency, bit for
   *  bit once a fade is over, and the limiter keeps running while bypassed, so switching back on replays nothing
   *  older than the latency. A fade time of 0 switches cleanly from the next frame. Without it, the library's
   *  own bypass: undelayed, the limiter standing still. */
  keepLatency?: boolean;
}

/**
 * One stereo limiter instance (32-bit float, planar). Each call on one instance runs to completion before the
 * next; separate instances share nothing but the module's memory.
 */
export class Limiter {
  /** @param sampleRate whole Hz, 0 to 4294967295 (RangeError otherwise). */
  constructor(sampleRate: number, options?: LimiterOptions);
  readonly sampleRate: number;
  /** Output delay in frames: a fresh or reset limiter outputs this many frames of silence first. */
  readonly latency: number;
  /** Whether the constructor was given keepLatency: true. */
  readonly keepLatency: boolean;
  /** Bypass state; setting it switches at once (from the next process call). Bypassed audio is not delayed,
   *  unless keepLatency. With keepLatency, during a fade it reads the old state until the fade's bottom too. */
  bypass: boolean;
  /** Switches bypass on or off through a fade-out/fade-in of fadeTimeMs; `bypass` reads the old state until the
   *  fade's bottom. */
  fadeBypass(on: boolean): void;
  /** Crossfade time in whole ms (200 by default); an int32, RangeError otherwise. With keepLatency a negative
   *  time is taken as 0 (no fade). */
  fadeTimeMs: number;
  /** Restores the limiter (gain, filter, delay line) as on a fresh instance; bypass and fade time are kept. */
  reset(): void;
  /**
   * Limits equal-length channels, any length (0 included), in place or into the given outputs (which may be the
   * inputs, or other arrays of the same length). The result is the same however a stream is cut into calls.
   */
  process(left: Float32Array, right: Float32Array, outLeft?: Float32Array, outRight?: Float32Array): void;
  /** Frees the instance at once; any later call throws, calling it again does nothing. An instance that is never
   *  disposed is freed after it has been garbage-collected. */
  dispose(): void;
}

export interface LimitOptions {
  /** Drop the first 131 frames and push the last ones out with silence, so the output lines up with the input
   *  (as orvolimit writes files). Default true; false gives the raw delayed stream. */
  compensateLatency?: boolean;
  /** Called with the fraction done (0 to 1, rising, 1 last) after each second of audio; the output is the same. */
  onProgress?: (fraction: number) => void;
}

/** Limits one or two whole channels (one is limited as a pair of itself); returns new arrays of the same length. */
export function limit(channels: Float32Array[], sampleRate: number, options?: LimitOptions): Float32Array[];

/** The gain quiet audio gets from the limiter (its 4 dB input gain, linear), measured through it. */
export const idleGain: number;

/** Gain reduction in dB of a sample whose input over output is inputOverOutput, against idleGain, as orvolimit
 *  reads it: 0 at or above the idle gain, Infinity for an output of 0. */
export function gainReductionDb(inputOverOutput: number): number;

/** URL of the AudioWorklet module that registers the processor "orvo-limiter". */
export const workletUrl: string;

export interface LimiterNodeOptions {
  /** Switch through a fade when `enabled` changes (default true), else at once. */
  fade?: boolean;
  /** Crossfade time in ms for the fade (default 200). */
  fadeTimeMs?: number;
}

/** An AudioWorkletNode running one limiter on a live stereo stream. Its output lags the input by `latency`
 *  whether enabled or not (a keepLatency Limiter), so switching `enabled` never changes the delay. */
export interface LimiterNode extends AudioWorkletNode {
  /** 1 limits, 0 bypasses; k-rate, so a change takes effect at the next 128-frame render quantum. */
  readonly enabled: AudioParam;
  /** Output delay in frames (131) and in seconds at the context's rate. */
  readonly latency: number;
  readonly latencySeconds: number;
  /** Restores the limiter as on a fresh instance; resolves once done (from the next render quantum on). */
  reset(): Promise<void>;
  /** Frees the instance in the worklet; the node outputs silence afterwards. Resolves once done. */
  dispose(): Promise<void>;
}

/** Loads the worklet into the context if needed and makes a limiter node (2 channels in, 2 out). */
export function createLimiterNode(context: BaseAudioContext, options?: LimiterNodeOptions): Promise<LimiterNode>;
