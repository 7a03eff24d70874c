#!/usr/bin/env python3
"""Writes the small malformed, truncated and hostile audio files that HostileFilesTest feeds to orvolimit.

The files are committed; run this only to change the set (python3 make_files.py in this folder). Each is a few
hundred bytes at most: a valid stereo WAV, AIFF or AU bent in one place.

Made with other tools (kept as they are):
- flac_cut_at_frame.flac: 12288 stereo frames of a sine written by libsndfile, cut where its third frame starts.
- info_should_be.wav, info_big_number.wav: 64 frames written by libsndfile with the comments
  "mastered: 5000 (should be 10)" and "x: 99999999999999999999999 (should be 5)".
- mp3_sync_then_noise.mp3: the bytes ff fb 90 64 (an MP3 frame header) and 3000 random bytes.
- vbr_without_xing.mp3: 0.4 s of white noise then 4 s of a quiet sine, encoded by ffmpeg's libmp3lame at
  -q:a 0 with -write_xing 0 (libsndfile estimates its length from the loud first frames: 17 % of it).
"""
import math
import struct

FRAMES = 64


def pcm16(frames=FRAMES, channels=2):
    out = b''
    for i in range(frames):
        v = int(20000 * math.sin(i * 0.3))
        out += struct.pack('<h', v) * channels
    return out


def fmt_chunk(tag=1, channels=2, rate=48000, bits=16, block=None, rate_bytes=None, size=None, extra=b''):
    block = channels * bits // 8 if block is None else block
    rate_bytes = rate * block if rate_bytes is None else rate_bytes
    body = struct.pack('<HHIIHH', tag, channels & 0xFFFF, rate & 0xFFFFFFFF, rate_bytes & 0xFFFFFFFF,
                       block & 0xFFFF, bits) + extra
    return b'fmt ' + struct.pack('<I', len(body) if size is None else size) + body


def data_chunk(payload, size=None):
    return b'data' + struct.pack('<I', len(payload) if size is None else size) + payload


def riff(*chunks, size=None):
    body = b'WAVE' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body) if size is None else size) + body


def wav(**fmt):
    return riff(fmt_chunk(**fmt), data_chunk(pcm16()))


def float_wav(samples):
    payload = b''.join(struct.pack('<f', s) for s in samples)
    return riff(fmt_chunk(tag=3, bits=32), data_chunk(payload))


def extensible(guid):
    extra = struct.pack('<HHI', 22, 16, 3) + guid
    return riff(fmt_chunk(tag=0xFFFE, extra=extra), data_chunk(pcm16()))


def aiff(frames_declared, payload, channels=2):
    comm = struct.pack('>hIh', channels, frames_declared, 16) + b'\x40\x0e\xbb\x80\x00\x00\x00\x00\x00\x00'
    ssnd = struct.pack('>II', 0, 0) + payload
    body = b'AIFF' + b'COMM' + struct.pack('>I', len(comm)) + comm + b'SSND' + struct.pack('>I', len(ssnd)) + ssnd
    return b'FORM' + struct.pack('>I', len(body)) + body


def au(offset, size, channels=2, rate=48000):
    return b'.snd' + struct.pack('>IIIII', offset, size, 3, rate, channels) + struct.pack('>' + 'h' * 8, *range(8))


big_endian_pcm = b''.join(struct.pack('>h', int(20000 * math.sin(i * 0.3))) * 2 for i in range(FRAMES))
nan, inf = float('nan'), float('inf')
hostile_floats = [nan, 0.5, inf, -inf, 3.4028234663852886e38, -3.4028234663852886e38, 1e-45, -0.0] * 16

FILES = {
    'empty.wav': b'',
    'one_byte.wav': b'R',
    'riff_without_chunks.wav': riff(),
    'fmt_size_too_small.wav': riff(fmt_chunk(size=8), data_chunk(pcm16())),
    'fmt_size_huge.wav': riff(fmt_chunk(size=0xFFFFFFF0), data_chunk(pcm16())),
    'channels_0.wav': wav(channels=0, block=4),
    'channels_255.wav': wav(channels=255, block=4),
    'channels_65535.wav': wav(channels=65535, block=4),
    'rate_0.wav': wav(rate=0),
    'rate_1.wav': wav(rate=1),
    'rate_4294967295.wav': wav(rate=0xFFFFFFFF),
    'bits_0.wav': wav(bits=0, block=4),
    'bits_7.wav': wav(bits=7, block=4),
    'bits_64.wav': wav(bits=64, block=4),
    'block_align_1.wav': wav(block=1),
    'block_align_65535.wav': wav(block=65535),
    'data_empty.wav': riff(fmt_chunk(), data_chunk(b'')),
    'data_claims_more.wav': riff(fmt_chunk(), data_chunk(pcm16(), size=1000000)),
    'data_size_placeholder.wav': riff(fmt_chunk(), data_chunk(pcm16(), size=0xFFFFFFFF), size=0xFFFFFFFF),
    'data_half_frame.wav': riff(fmt_chunk(), data_chunk(pcm16() + b'\x01\x02\x03')),
    'riff_size_too_small.wav': riff(fmt_chunk(), data_chunk(pcm16()), size=12),
    'no_data_chunk.wav': riff(fmt_chunk()),
    'no_fmt_chunk.wav': riff(data_chunk(pcm16())),
    'data_before_fmt.wav': riff(data_chunk(pcm16()), fmt_chunk()),
    'header_cut_in_fmt.wav': wav()[:30],
    'float_non_finite.wav': float_wav(hostile_floats),
    'extensible_unknown_subformat.wav': extensible(b'\x99' * 16),
    'aiff_claims_more.aiff': aiff(0x7FFFFFFF, big_endian_pcm),
    'aiff_channels_0.aiff': aiff(FRAMES, big_endian_pcm, channels=0),
    'au_offset_beyond_end.au': au(0x7FFFFFF0, 16),
    'au_channels_0.au': au(24, 16, channels=0),
    'valid_mono.wav': wav(channels=1, block=2),
    'valid_stereo.wav': wav(),
}

if __name__ == '__main__':
    for name, data in FILES.items():
        with open(name, 'wb') as f:
            f.write(data)
