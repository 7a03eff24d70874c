#!/usr/bin/env python3
"""Reads a Google Benchmark JSON file from OrvoLimiterBench and prints the ratios the targets are stated in."""
import json
import sys

SIGNALS = ["quiet", "heavy", "noise", "subnormal"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        args = dict(p.split(":") for p in parts[1:])
        key = (parts[0],) + tuple(sorted((k, int(v)) for k, v in args.items()))
        times[key] = b["time/frame"] * 1e9  # the median when the run has repetitions
    return times


def get(times, name, **args):
    return times.get((name,) + tuple(sorted(args.items())))


def row(label, value, limit):
    if value is None:
        return True
    ok = value <= limit
    print(f"  {label:<58} {value:6.3f}  (<= {limit})  {'ok' if ok else 'MISSED'}")
    return ok


def main():
    times = load(sys.argv[1])
    ok = True
    floor = get(times, "BM_Floor", frames=1024, signal=0)
    print(f"floor (two release recursions): {floor:.3f} ns/frame")
    print("engine (ProcessStereoBlock, 1024 frames) / floor:")
    for s, name in enumerate(SIGNALS[:3]):
        ok &= row(name, get(times, "BM_Engine", frames=1024, signal=s) / floor, 1.15)
    sub_floor = get(times, "BM_Floor", frames=1024, signal=3)
    if sub_floor:
        print(f"  (subnormal: engine / floor on subnormals "
              f"{get(times, 'BM_Engine', frames=1024, signal=3) / sub_floor:.3f}, "
              f"engine / floor on quiet {get(times, 'BM_Engine', frames=1024, signal=3) / floor:.3f})")
    print("Process / engine on the same signal (engine at 1024 frames):")
    for frames, limit in ((1024, 1.1), (32, 1.3)):
        worst = None
        for bits in (16, 24, 32):
            for inter in (1, 0):
                for s in range(4):
                    p = get(times, "BM_Process", bits=bits, interleaved=inter, frames=frames, signal=s, mode=0)
                    e = get(times, "BM_Engine", frames=1024, signal=s)
                    if p is None or e is None:
                        continue
                    label = f"{bits}-bit {'interleaved' if inter else 'planar'} {frames} frames {SIGNALS[s]}"
                    if worst is None or p / e > worst[1]:
                        worst = (label, p / e)
                    ok &= row(label, p / e, limit)
        if worst:
            print(f"  worst at {frames} frames: {worst[0]} {worst[1]:.3f}")
    print("bypassed Process / limiting Process (1024 frames, heavy):")
    for bits in (16, 24, 32):
        for inter in (1, 0):
            b = get(times, "BM_ProcessMode", bits=bits, interleaved=inter, frames=1024, signal=1, mode=1)
            p = get(times, "BM_Process", bits=bits, interleaved=inter, frames=1024, signal=1, mode=0)
            if b and p:
                ok &= row(f"{bits}-bit {'interleaved' if inter else 'planar'}", b / p, 0.2)
    print("subnormal / quiet:")
    ok &= row("engine 1024", get(times, "BM_Engine", frames=1024, signal=3) /
              get(times, "BM_Engine", frames=1024, signal=0), 1.5)
    for inter in (1, 0):
        for frames in (32, 256, 1024):
            sub = get(times, "BM_Process", bits=32, interleaved=inter, frames=frames, signal=3, mode=0)
            quiet = get(times, "BM_Process", bits=32, interleaved=inter, frames=frames, signal=0, mode=0)
            if sub and quiet:
                ok &= row(f"float {'interleaved' if inter else 'planar'} {frames}", sub / quiet, 1.5)
    print("all targets met" if ok else "some targets missed")


if __name__ == "__main__":
    main()
