"""Wall time of python3 -m orvolimiter.batch on one catalogue with 1, 2, 4 and 8 local workers.

    python3 Bench/python/batch_scaling.py [--files 32] [--seconds 60] [--workers 1 2 4 8] [--dir build/bench/python-batch]

The catalogue (48 kHz 24-bit stereo WAV of noise-like material) is generated once into DIR/in; each run writes
into a fresh DIR/out. Times include starting the local cluster; figures go to Bench/README.md.
"""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import time

import numpy as np

RATE = 48000


def write_wav24(path, samples):
    frames, channels = samples.shape
    data = samples.astype("<i4").view(np.uint8).reshape(frames, channels, 4)[..., :3].tobytes()
    fmt = struct.pack("<HHIIHH", 1, channels, RATE, RATE * channels * 3, channels * 3, 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--workers", type=int, nargs="+", default=[1, 2, 4, 8])
    parser.add_argument("--dir", default="build/bench/python-batch")
    args = parser.parse_args()
    source = os.path.join(args.dir, "in")
    os.makedirs(source, exist_ok=True)
    rng = np.random.default_rng(2)
    frames = int(args.seconds * RATE)
    for i in range(args.files):
        path = os.path.join(source, f"track{i:03}.wav")
        if not os.path.exists(path):
            samples = np.clip(rng.standard_normal((frames, 2)) * 0.4, -1, 1) * 8388607
            write_wav24(path, samples.astype(np.int32))
    tiny = os.path.join(args.dir, "tiny")
    os.makedirs(tiny, exist_ok=True)
    write_wav24(os.path.join(tiny, "one.wav"), np.zeros((4800, 2), np.int32))
    audio = args.files * args.seconds
    print(f"{args.files} files x {args.seconds:g} s (48 kHz 24-bit stereo WAV), {os.cpu_count()} cores")
    def timed(workers, catalogue):
        out = os.path.join(args.dir, "out")
        shutil.rmtree(out, ignore_errors=True)
        start = time.perf_counter()
        done = subprocess.run([sys.executable, "-m", "orvolimiter.batch", "-q", "-j", str(workers), "-o", out,
                               catalogue], capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"batch failed with {workers} workers: {done.stderr}")
        return elapsed

    first = None
    print("  workers  wall time  start-up  the rest  speed-up of the rest")
    for workers in args.workers:
        # Starting the cluster (and one tiny file) apart from the work.
        startup = timed(workers, tiny)
        elapsed = timed(workers, source)
        rest = elapsed - startup
        first = first or rest
        print(f"  {workers:7}  {elapsed:7.2f} s  {startup:6.2f} s  {rest:6.2f} s  {first / rest:5.2f}x  "
              f"({audio / rest:.0f}x real time)")


if __name__ == "__main__":
    main()
