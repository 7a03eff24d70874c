#!/usr/bin/python3
"""Draws docs/limiting.svg: the left channel of orvolimit's demo before and after limiting.

    docs/make_picture.py ORVOLIMIT [OUTPUT.svg]

Runs ORVOLIMIT --make-demo and ORVOLIMIT on the result in a temporary folder, then draws, per pixel column, the
range of the demo's samples raised by the limiter's 4 dB input gain (orange: what plain gain would give) and of
orvolimit's output (blue), with full scale dashed. Needs Debian's python3-numpy.
"""
import pathlib
import subprocess
import sys
import tempfile
import wave

import numpy as np

WIDTH, HEIGHT, SECONDS = 760, 220, 1.5
INPUT_GAIN_DB = 4.0
FULL_SCALE_AT = 0.8  # full scale drawn at this fraction of the half height, so that louder shows


def read_left(path):
    with wave.open(str(path), "rb") as f:
        assert f.getsampwidth() == 3 and f.getnchannels() == 2, "expected 24-bit stereo"
        raw = np.frombuffer(f.readframes(int(SECONDS * f.getframerate())), dtype=np.uint8)
    b = raw.reshape(-1, 2, 3)[:, 0, :].astype(np.int32)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    return np.where(v >= 1 << 23, v - (1 << 24), v) / 8388608.0


def envelope(x):
    columns = np.array_split(x, WIDTH)
    return np.array([c.min() for c in columns]), np.array([c.max() for c in columns])


def y(v):
    return HEIGHT / 2 - max(-1.2, min(1.2, v)) * FULL_SCALE_AT * HEIGHT / 2


def band(low, high, colour):
    top = " ".join(f"{i},{y(v):.1f}" for i, v in enumerate(high))
    bottom = " ".join(f"{i},{y(v):.1f}" for i, v in reversed(list(enumerate(low))))
    return f'<polygon points="{top} {bottom}" fill="{colour}"/>'


def main():
    tool = sys.argv[1]
    out = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else pathlib.Path(__file__).with_name("limiting.svg"))
    with tempfile.TemporaryDirectory() as work:
        demo, limited = pathlib.Path(work, "demo.wav"), pathlib.Path(work, "limited.wav")
        subprocess.run([tool, "--quiet", "--make-demo", demo], check=True)
        subprocess.run([tool, "--quiet", demo, limited], check=True)
        before, after = read_left(demo), read_left(limited)
    raised = before * 10 ** (INPUT_GAIN_DB / 20)
    parts = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT + 20}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT + 20}" font-family="sans-serif" font-size="12">',
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#fbfbfb"/>',
        band(*envelope(raised), "#f2a65a"),
        band(*envelope(after), "#1f5fa8"),
    ]
    for v in (1.0, -1.0):
        parts.append(f'<line x1="0" x2="{WIDTH}" y1="{y(v):.1f}" y2="{y(v):.1f}" stroke="#c0392b" '
                     'stroke-dasharray="4 3"/>')
    parts.append(f'<text x="4" y="{HEIGHT + 15}" fill="#555">orvolimit\'s demo, left channel, {SECONDS:g} s. '
                 f'Orange: raised by {INPUT_GAIN_DB:g} dB, past full scale (dashed). Blue: limited, 131 frames later'
                 '</text>')
    parts.append("</svg>")
    out.write_text("\n".join(parts) + "\n")


if __name__ == "__main__":
    main()
