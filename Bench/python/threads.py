"""Four Limiter instances on four threads against the same four one after another.

process() releases the GIL while the library works, so the threads run in parallel; the ratio of the two
wall times is the figure (Bench/README.md). Run with the interpreter that has orvolimiter installed:
    python3 Bench/python/threads.py [--seconds 120] [--block 8192] [--repeat 5]
"""

import argparse
import statistics
import threading
import time

import numpy as np

import orvolimiter

RATE = 48000


def limit_stream(audio, out, block):
    limiter = orvolimiter.Limiter(RATE)
    for start in range(0, len(audio), block):
        limiter.process(audio[start:start + block], out=out[start:start + block])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=120.0, help="audio per limiter (48 kHz stereo float)")
    parser.add_argument("--block", type=int, default=8192, help="frames per process() call")
    parser.add_argument("--repeat", type=int, default=5, help="runs of each; medians are reported")
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    rng = np.random.default_rng(1)
    frames = int(args.seconds * RATE)
    streams = [(rng.standard_normal((frames, 2)) * 0.5).astype(np.float32) for _ in range(args.threads)]
    # Output buffers allocated and touched beforehand, as a streaming host keeps them: first-touch page faults
    # would otherwise serialise the threads in the kernel and dominate the figure.
    outs = [np.zeros_like(audio) for audio in streams]

    serial, parallel = [], []
    for _ in range(args.repeat):
        start = time.perf_counter()
        for audio, out in zip(streams, outs):
            limit_stream(audio, out, args.block)
        serial.append(time.perf_counter() - start)
        threads = [threading.Thread(target=limit_stream, args=(audio, out, args.block))
                   for audio, out in zip(streams, outs)]
        start = time.perf_counter()
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        parallel.append(time.perf_counter() - start)
    s, p = statistics.median(serial), statistics.median(parallel)
    audio_seconds = args.threads * args.seconds
    print(f"{args.threads} limiters x {args.seconds:g} s of 48 kHz stereo float, blocks of {args.block} frames")
    print(f"  one after another  {s:.3f} s  ({audio_seconds / s:.0f}x real time)")
    print(f"  {args.threads} threads          {p:.3f} s  ({audio_seconds / p:.0f}x real time)")
    print(f"  speed-up           {s / p:.2f}x")


if __name__ == "__main__":
    main()
