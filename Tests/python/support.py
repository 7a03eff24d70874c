"""Helpers shared by the tests: the C library through ctypes, generated signals, WAV files."""

import ctypes
import struct

import numpy as np


class CLibrary:
    """Process through the C entry points on interleaved little-endian stereo bytes."""

    BITS = {"float32": 32, "int16": 16, "int24": 24}

    def __init__(self, path):
        self.lib = ctypes.CDLL(str(path))
        self.lib.InitEffect.restype = ctypes.c_void_p
        self.lib.InitEffect.argtypes = [ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint8, ctypes.c_uint32]
        self.lib.Process.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]
        self.lib.SetParam.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_int32)]
        self.lib.Deallocate.argtypes = [ctypes.c_void_p]

    def new(self, rate, sample_format):
        handle = self.lib.InitEffect(self.BITS[sample_format], 2, 1, rate)
        assert handle
        return handle

    def set_param(self, handle, param, value):
        assert self.lib.SetParam(handle, param, ctypes.byref(ctypes.c_int32(value))) == 0

    def process(self, handle, left, right, sample_format):
        """Limits one call's worth of frames (two 1-D arrays); returns the limited (left, right)."""
        frames = len(left)
        if sample_format == "int24":
            stereo = np.empty((frames, 2, 3), np.uint8)
            for c, channel in enumerate((left, right)):
                stereo[:, c, :] = channel.astype("<i4").view(np.uint8).reshape(frames, 4)[:, :3]
        else:
            dtype = "<f4" if sample_format == "float32" else "<i2"
            stereo = np.stack([left, right], axis=1).astype(dtype)
        buffer = ctypes.create_string_buffer(stereo.tobytes(), stereo.nbytes)
        assert self.lib.Process(buffer, buffer, handle, frames) == 0
        raw = np.frombuffer(buffer.raw, np.uint8)
        if sample_format == "int24":
            packed = raw.reshape(frames, 2, 3).astype(np.uint32)
            values = ((packed[..., 0] | (packed[..., 1] << 8) | (packed[..., 2] << 16)) << 8).view(np.int32) >> 8
            return values[:, 0].copy(), values[:, 1].copy()
        values = raw.view("<f4" if sample_format == "float32" else "<i2").reshape(frames, 2)
        native = np.float32 if sample_format == "float32" else np.int16
        return values[:, 0].astype(native), values[:, 1].astype(native)

    def limit(self, left, right, rate, sample_format, calls):
        """The stream through one fresh instance in calls of the given lengths."""
        handle = self.new(rate, sample_format)
        try:
            out_l, out_r, start = [], [], 0
            for n in calls:
                l, r = self.process(handle, left[start:start + n], right[start:start + n], sample_format)
                out_l.append(l)
                out_r.append(r)
                start += n
            assert start == len(left)
            return np.concatenate(out_l), np.concatenate(out_r)
        finally:
            self.lib.Deallocate(handle)


def make_signal(frames, sample_format, seed=1, channels=2):
    """Loud music-like material: bursts of noise over a sine, with silences, peaks well above full scale after
    the limiter's input gain; (frames, channels) of the format's dtype."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames)
    envelope = np.where((t // 3000) % 3 == 2, 0.05, 1.0) * (0.6 + 0.4 * np.sin(t / 700.0))
    signal = np.stack([np.sin(t * (0.01 + 0.003 * c)) * 0.7 + rng.standard_normal(frames) * 0.3
                       for c in range(channels)], axis=1) * envelope[:, None]
    signal = np.clip(signal, -1.0, 1.0)
    if sample_format == "float32":
        return (signal * 1.1).astype(np.float32)
    if sample_format == "int16":
        return np.round(signal * 32767).astype(np.int16)
    return np.round(signal * 8388607).astype(np.int32)



def write_wav(path, samples, rate, sample_format):
    """A plain WAV file (PCM 16 or 24 bits, or IEEE float) of (frames, channels) samples."""
    frames, channels = samples.shape
    if sample_format == "float32":
        tag, width, data = 3, 4, samples.astype("<f4").tobytes()
    elif sample_format == "int16":
        tag, width, data = 1, 2, samples.astype("<i2").tobytes()
    else:
        tag, width = 1, 3
        data = samples.astype("<i4").view(np.uint8).reshape(frames, channels, 4)[..., :3].tobytes()
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * channels * width, channels * width, width * 8)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_wav_samples(path):
    """(format tag, bits, samples as (frames, channels)) of a WAV file, walking its chunks."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunk = data[at + 8:at + 8 + size]
        if name == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
            if fmt[0] == 0xFFFE:  # WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are the tag
                fmt = (struct.unpack("<H", chunk[24:26])[0],) + fmt[1:]
        elif name == b"data":
            samples = chunk
        at += 8 + size + (size & 1)
    tag, channels, bits = fmt[0], fmt[1], fmt[5]
    if tag == 3:
        values = np.frombuffer(samples, "<f4").astype(np.float32)
    elif bits == 16:
        values = np.frombuffer(samples, "<i2").astype(np.int16)
    else:
        raw = np.frombuffer(samples, np.uint8).reshape(-1, 3).astype(np.uint32)
        values = ((raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)) << 8).view(np.int32) >> 8
    return tag, bits, values.reshape(-1, channels)


def without_peak_time(data):
    """A WAV file's bytes with the clock time in its PEAK chunk (libsndfile writes one into float files) set to
    zero: the only bytes in which two runs over the same input differ."""
    data = bytearray(data)
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        return bytes(data)
    at = 12
    while at + 8 <= len(data):
        name, size = bytes(data[at:at + 4]), struct.unpack("<I", data[at + 4:at + 8])[0]
        if name == b"PEAK" and size >= 8:
            data[at + 12:at + 16] = b"\0\0\0\0"
        if name == b"data":
            break
        at += 8 + size + (size & 1)
    return bytes(data)
