"""OrvoLimiter for numpy: a stereo lookahead peak limiter with the same output bits on every machine.

    >>> import numpy as np, orvolimiter
    >>> audio = np.zeros((48000, 2), dtype=np.float32)
    >>> limited = orvolimiter.limit(audio, 48000)           # the whole signal, aligned, same length

Limiter     one instance for a stream of blocks: process(), bypass, fade_bypass(), fade_time_ms, reset()
            (keep_latency=True: bypassed audio keeps the latency, as the LV2 plugin and the worklet do)
limit       a whole signal at once, latency compensated (or the raw delayed stream)
limit_file  a sound file into another, exactly as the orvolimit command does it; returns its summary
Error       what limit_file raises for a file it cannot limit
UnreachableTargetError  the Error for a target_loudness out of reach within max_true_peak

Both limit and limit_file take target_loudness (LUFS) and max_true_peak (dBTP, default -1): a gain before
the limiter and a trim after it bring the output to that loudness with its true peak at most the limit, as
orvolimit --target-loudness does (docs/orvolimit.md, "Loudness targets").

The limiter delays its output by 131 frames (LATENCY_FRAMES). Samples are float32 (full scale 1.0), int16,
or int32 holding 24-bit values, in any memory layout; float64 (numpy's default, what soundfile.read returns)
is taken as the float32 samples it holds, rounded to nearest, and comes back as float32, the precision the
library computes in. Work on blocks of 4096 frames
or more runs with the GIL released, so separate Limiter instances limit in parallel on separate threads.

Catalogues of files, on this machine or a Dask cluster: python3 -m orvolimiter.batch --help
"""

from __future__ import annotations

import os
import struct
import tempfile
from typing import Optional, Union

import numpy as np

from ._orvolimiter import CALL_FRAMES, LATENCY_FRAMES, Error, Limiter, UnreachableTargetError
from ._orvolimiter import limit_file as _limit_file

__all__ = ["Limiter", "limit", "limit_file", "Error", "UnreachableTargetError", "LATENCY_FRAMES", "CALL_FRAMES",
           "__version__"]
__version__ = "1.0.0"

_FORMAT_OF_DTYPE = {np.dtype(np.float32): "float32", np.dtype(np.float64): "float32", np.dtype(np.int16): "int16",
                    np.dtype(np.int32): "int24"}

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _write_float_wav(path: str, frames: np.ndarray, sample_rate: int) -> None:
    """frames: (count, channels) float32, written as a plain IEEE-float WAV."""
    data = np.ascontiguousarray(frames, dtype="<f4").tobytes()
    channels = frames.shape[1]
    fmt = struct.pack("<HHIIHH", 3, channels, sample_rate, sample_rate * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def _channels_first_square(audio: np.ndarray) -> bool:
    """Whether process() takes this (2, 2) array channels first, as a fresh instance does: only when its frames
    are contiguous that way and not frames first (two frames sliced from a (2, frames) array)."""
    item = audio.itemsize

    def contiguous(frame_stride: int, channel_stride: int) -> bool:
        return frame_stride == item or (frame_stride == 2 * item and channel_stride == item)

    rows, columns = audio.strides
    return contiguous(columns, rows) and not contiguous(rows, columns)


def _read_float_wav(path: str, channels: int) -> np.ndarray:
    """The samples of a float WAV that limit_file wrote, as (count, channels) float32."""
    with open(path, "rb") as f:
        raw = f.read()
    at = 12
    while at + 8 <= len(raw):
        tag, size = raw[at:at + 4], struct.unpack("<I", raw[at + 4:at + 8])[0]
        if tag == b"data":
            return np.frombuffer(raw[at + 8:at + 8 + size], dtype="<f4").astype(np.float32).reshape(-1, channels)
        at += 8 + size + (size & 1)
    raise Error(f"{path}: no audio in the limited file")


def _limit_to_target(audio: np.ndarray, sample_rate: int, compensate_latency: bool, target_loudness: float,
                     max_true_peak: float) -> np.ndarray:
    # The file job does the search and the check of what it wrote; a float WAV carries the samples unchanged.
    if audio.dtype != np.float32:
        raise TypeError(f"target_loudness runs the float path: audio must be float32, not {audio.dtype}")
    channels_first = audio.ndim == 2 and audio.shape[0] == 2 and (audio.shape[1] != 2 or _channels_first_square(audio))
    frames = audio.T if channels_first else (audio.reshape(-1, 1) if audio.ndim == 1 else audio)
    if frames.ndim != 2 or frames.shape[1] not in (1, 2):
        raise ValueError(f"audio must be (frames, 2), (2, frames) or (frames,), not {audio.shape}")
    with tempfile.TemporaryDirectory(prefix="orvolimiter-") as folder:
        source = os.path.join(folder, "in.wav")
        limited = os.path.join(folder, "out.wav")
        _write_float_wav(source, frames, sample_rate)
        _limit_file(source, limited, path="float", raw=not compensate_latency, sample_format="float",
                    target_loudness=target_loudness, max_true_peak=max_true_peak)
        out = _read_float_wav(limited, frames.shape[1])
    if audio.ndim == 1:
        return out.reshape(-1)
    return np.ascontiguousarray(out.T) if channels_first else out


def limit(audio: np.ndarray, sample_rate: int, *, compensate_latency: bool = True,
          sample_format: Optional[str] = None, target_loudness: Optional[float] = None,
          max_true_peak: float = -1.0) -> np.ndarray:
    """Limits a whole signal with a fresh Limiter and returns a new array of its shape and dtype (float32 for
    float64 audio, which is taken as the float32 samples it holds, rounded to nearest).

    audio is (frames, 2), (2, frames) or (frames,) mono, in any memory layout, as Limiter.process() takes it.
    sample_format is taken from the dtype unless given: float32 and float64 -> "float32", int16 -> "int16",
    int32 -> "int24" (24-bit values). With compensate_latency (the default) the output is aligned with the input and of the same
    length, as orvolimit writes it: 131 frames of silence after the input push the last frames out, and
    the first 131 output frames are dropped. Without it, the raw delayed stream: 131 frames of silence,
    then the limited input, cut at the input's length.

    With target_loudness (LUFS), the output's integrated loudness is brought to it (within 0.1 LU) with its
    true peak at most max_true_peak (dBTP) by a gain before the limiter and a trim after it, found and
    checked as orvolimit --target-loudness does (float32 audio only; it passes through a temporary float
    WAV). Raises UnreachableTargetError, with .closest_lufs, when the limiter cannot reach it.
    """
    if not isinstance(audio, np.ndarray):
        raise TypeError(f"audio must be a numpy array, not {type(audio).__name__}")
    if target_loudness is not None:
        return _limit_to_target(audio, sample_rate, compensate_latency, target_loudness, max_true_peak)
    if sample_format is None:
        sample_format = _FORMAT_OF_DTYPE.get(audio.dtype)
        if sample_format is None:
            raise TypeError(f"audio must be float32, float64, int16 or int32 (24-bit values), not {audio.dtype}")
    if audio.ndim == 2 and audio.shape == (2, 2) and _channels_first_square(audio):
        # Limited frames first, the one orientation whose steps below (slices, out=, the tail) all read alike.
        return limit(np.ascontiguousarray(audio.T), sample_rate, compensate_latency=compensate_latency,
                     sample_format=sample_format).T
    limiter = Limiter(sample_rate, sample_format=sample_format)
    if not compensate_latency:
        return limiter.process(audio)
    # The frame axis, as process() reads the shape; (2, 2) is frames first here.
    axis = 1 if audio.ndim == 2 and audio.shape[0] == 2 and audio.shape[1] != 2 else 0
    frames = audio.shape[axis]
    latency = LATENCY_FRAMES
    dtype = np.dtype(np.float32) if sample_format == "float32" else audio.dtype
    out = np.empty_like(audio, dtype=dtype)
    head = min(frames, latency)

    def frames_of(array: np.ndarray, start: int, stop: Optional[int] = None) -> np.ndarray:
        index = [slice(None)] * array.ndim
        index[axis] = slice(start, stop)
        return array[tuple(index)]

    # The first `head` output frames are the instance's initial silence.
    limiter.process(frames_of(audio, 0, head))
    if frames > head:
        limiter.process(frames_of(audio, head), out=frames_of(out, 0, frames - head))
    tail_shape = list(audio.shape)
    tail_shape[axis] = latency
    tail = limiter.process(np.zeros(tail_shape, dtype=dtype))
    # The tail's output holds the last min(frames, latency) input frames at its end.
    out_index = [slice(None)] * audio.ndim
    out_index[axis] = slice(frames - head, frames)
    out[tuple(out_index)] = frames_of(tail, latency - head)
    return out


def limit_file(input: PathLike, output: PathLike, *, path: str = "auto", raw: bool = False,
               bypass: bool = False, force: bool = False, container: Optional[str] = None,
               sample_format: str = "keep", quality: float = 0.9, meter: bool = True,
               trace: Optional[PathLike] = None, target_loudness: Optional[float] = None,
               max_true_peak: float = -1.0) -> dict:
    """Limits the sound file input into output exactly as `orvolimit input output` does, through the same code.

    Options, as orvolimit's flags:
      path           library sample path: "auto" (16-bit PCM -> 16, 24-bit PCM -> 24, else float), "16",
                     "24" or "float"
      raw            keep the limiter's 131-frame delay instead of aligning the output with the input
      bypass         run the limiter bypassed (A/B comparison)
      force          replace an existing output (otherwise an existing output is an error)
      container      output container: "wav", "w64", "rf64", "aiff", "caf", "flac", "ogg", "mp3", "au";
                     by default from output's extension, else the input's
      sample_format  output samples: "keep" (the input's, or the nearest the container holds), "16", "24",
                     "32", "float", "double"
      quality        lossy outputs (mp3, ogg, opus): 0 smallest to 1 best
      meter          measure loudness and true peak of input and output (False: orvolimit's --no-meter)
      trace          also write a CSV of peaks and gain reduction per 10 ms to this path
      target_loudness  bring the output to this integrated loudness in LUFS (--target-loudness): a gain
                     before the limiter and a trim after it, on the float path; the summary adds
                     "target_loudness_lufs", "max_true_peak_dbtp", "input_gain_db", "output_trim_db",
                     "limiter_passes"
      max_true_peak  with target_loudness, the highest true peak in dBTP (--max-true-peak, default -1)

    The output is written to a temporary file beside it and renamed into place when complete, so a failed
    or interrupted run (Ctrl-C raises KeyboardInterrupt) leaves no partial output and an existing output
    unchanged. Returns the summary that `orvolimit --json` prints, with the same keys, as a dict (peaks in
    dBFS, None where it prints null; "metadata_dropped" and "warnings", which it prints as texts, as lists).
    "warnings" is what orvolimit prints as warnings (the run went ahead, not quite as named).
    "clipped_samples" counts output samples at full scale of the output format; "clamped_samples" those the
    library held at its integer clamp (+-0.99 of full scale, on the 16- and 24-bit paths; 0 on the float
    path and when bypassed). The tuning is fixed, so no option sets it; float output can pass 0 dBFS.
    Raises Error with orvolimit's message ("<file>: <reason>"; its parts as .file and .reason) when the
    file cannot be limited, UnreachableTargetError (an Error; nothing written, .closest_lufs the loudest
    found within the limit) for a target out of reach, ValueError for an unknown option value.
    """
    return _limit_file(input, output, path=path, raw=raw, bypass=bypass, force=force, container=container,
                       sample_format=sample_format, quality=quality, meter=meter, trace=trace,
                       target_loudness=target_loudness, max_true_peak=max_true_peak)
