"""OrvoLimiter for numpy: a stereo lookahead peak limiter with the same output bits on every machine.

    >>> import numpy as np, orvolimiter
    >>> audio = np.zeros((48000, 2), dtype=np.float32)
    >>> limited = orvolimiter.limit(audio, 48000)           # the whole signal, aligned, same length

Limiter     one instance for a stream of blocks: process(), bypass, fade_bypass(), fade_time_ms, reset()
limit       a whole signal at once, latency compensated (or the raw delayed stream)
limit_file  a sound file into another, exactly as the orvolimit command does it; returns its summary
Error       what limit_file raises for a file it cannot limit

The limiter delays its output by 131 frames (LATENCY_FRAMES). Samples are float32 (full scale 1.0), int16,
or int32 holding 24-bit values; nothing is converted to another precision. Work on blocks of 4096 frames
or more runs with the GIL released, so separate Limiter instances limit in parallel on separate threads.

Catalogues of files, on this machine or a Dask cluster: python3 -m orvolimiter.batch --help
"""

from __future__ import annotations

import os
from typing import Optional, Union

import numpy as np

from ._orvolimiter import CALL_FRAMES, LATENCY_FRAMES, Error, Limiter
from ._orvolimiter import limit_file as _limit_file

__all__ = ["Limiter", "limit", "limit_file", "Error", "LATENCY_FRAMES", "CALL_FRAMES", "__version__"]
__version__ = "1.0.0"

_FORMAT_OF_DTYPE = {np.dtype(np.float32): "float32", np.dtype(np.int16): "int16", np.dtype(np.int32): "int24"}

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _channels_first_square(audio: np.ndarray) -> bool:
    """Whether process() takes this (2, 2) array channels first, as a fresh instance does: only when its frames
    are contiguous that way and not frames first (two frames sliced from a (2, frames) array)."""
    item = audio.itemsize

    def contiguous(frame_stride: int, channel_stride: int) -> bool:
        return frame_stride == item or (frame_stride == 2 * item and channel_stride == item)

    rows, columns = audio.strides
    return contiguous(columns, rows) and not contiguous(rows, columns)


def limit(audio: np.ndarray, sample_rate: int, *, compensate_latency: bool = True,
          sample_format: Optional[str] = None) -> np.ndarray:
    """Limits a whole signal with a fresh Limiter and returns a new array of its shape and dtype.

    audio is (frames, 2), (2, frames) or (frames,) mono, as Limiter.process() takes it. sample_format is
    taken from the dtype unless given: float32 -> "float32", int16 -> "int16", int32 -> "int24" (24-bit
    values). With compensate_latency (the default) the output is aligned with the input and of the same
    length, as orvolimit writes it: 131 frames of silence after the input push the last frames out, and
    the first 131 output frames are dropped. Without it, the raw delayed stream: 131 frames of silence,
    then the limited input, cut at the input's length.
    """
    if not isinstance(audio, np.ndarray):
        raise TypeError(f"audio must be a numpy array, not {type(audio).__name__}")
    if sample_format is None:
        sample_format = _FORMAT_OF_DTYPE.get(audio.dtype)
        if sample_format is None:
            raise TypeError(f"audio must be float32, int16 or int32 (24-bit values), not {audio.dtype}")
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
    out = np.empty_like(audio)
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
    tail = limiter.process(np.zeros(tail_shape, dtype=audio.dtype))
    # The tail's output holds the last min(frames, latency) input frames at its end.
    out_index = [slice(None)] * audio.ndim
    out_index[axis] = slice(frames - head, frames)
    out[tuple(out_index)] = frames_of(tail, latency - head)
    return out


def limit_file(input: PathLike, output: PathLike, *, path: str = "auto", raw: bool = False,
               bypass: bool = False, force: bool = False, container: Optional[str] = None,
               sample_format: str = "keep", quality: float = 0.9, meter: bool = True,
               trace: Optional[PathLike] = None) -> dict:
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

    The output is written to a temporary file beside it and renamed into place when complete, so a failed
    or interrupted run (Ctrl-C raises KeyboardInterrupt) leaves no partial output and an existing output
    unchanged. Returns the summary that `orvolimit --json` prints, as a dict (peaks in dBFS, None where
    it prints null, "metadata_dropped" as a list), plus "warnings": what orvolimit prints as warnings (the
    run went ahead, not quite as named).
    Raises Error with orvolimit's message ("<file>: <reason>"; its parts as .file and .reason) when the
    file cannot be limited, ValueError for an unknown option value.
    """
    return _limit_file(input, output, path=path, raw=raw, bypass=bypass, force=force, container=container,
                       sample_format=sample_format, quality=quality, meter=meter, trace=trace)
