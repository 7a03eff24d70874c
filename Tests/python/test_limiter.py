"""orvolimiter.Limiter and orvolimiter.limit against the C library, bit for bit."""

import subprocess
import sys

import numpy as np
import pytest

import orvolimiter
from support import make_signal

RATE = 48000
FORMATS = ["float32", "int16", "int24"]
SHAPES = ["frames_first", "channels_first", "mono"]
PARAM_BYPASS = 0x10010040
PARAM_FADE_TIME_MS = 0x10010050
BYPASS_ON, BYPASS_FADE = 0x1, 0x10000


def shaped(stereo, shape):
    """(frames, 2) material as the block shape under test."""
    if shape == "frames_first":
        return np.ascontiguousarray(stereo)
    if shape == "channels_first":
        return np.ascontiguousarray(stereo.T)
    return np.ascontiguousarray(stereo[:, 0])


def channels(block, shape):
    """The (left, right) channels of a block of the shape under test; mono is dual mono."""
    if shape == "frames_first":
        return block[:, 0], block[:, 1]
    if shape == "channels_first":
        return block[0], block[1]
    return block, block


def frames_of(block, shape, start, stop):
    return block[:, start:stop] if shape == "channels_first" else block[start:stop]


def bits(array):
    """Bit patterns, so that float comparisons are exact (NaN included) and dtypes must agree."""
    return array.view(np.uint32 if array.dtype == np.float32 else array.dtype)


def expected(clib, block, shape, sample_format, calls):
    left, right = channels(block, shape)
    out_l, out_r = clib.limit(left, right, RATE, sample_format, calls)
    if shape == "frames_first":
        return np.stack([out_l, out_r], axis=1)
    if shape == "channels_first":
        return np.stack([out_l, out_r])
    assert np.array_equal(bits(out_l), bits(out_r))
    return out_l


def assert_same(actual, wanted):
    assert actual.dtype == wanted.dtype and actual.shape == wanted.shape
    mismatch = np.flatnonzero(bits(actual).ravel() != bits(wanted).ravel())
    assert mismatch.size == 0, f"{mismatch.size} samples differ, first at flat index {mismatch[:5]}"


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("sample_format", FORMATS)
def test_one_block_matches_the_c_library(clib, sample_format, shape):
    # Longer than one library call, so the hand-over in pieces is covered too.
    frames = 2 * orvolimiter.CALL_FRAMES + 777
    block = shaped(make_signal(frames, sample_format), shape)
    before = block.copy()
    out = orvolimiter.Limiter(RATE, sample_format=sample_format).process(block)
    calls = [orvolimiter.CALL_FRAMES, orvolimiter.CALL_FRAMES, 777]
    assert_same(out, expected(clib, block, shape, sample_format, calls))
    assert_same(block, before)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("sample_format", FORMATS)
def test_random_block_lengths_give_the_same_stream(clib, sample_format, shape):
    rng = np.random.default_rng(sum(map(ord, sample_format + shape)))
    lengths = [int(n) for n in rng.integers(0, 5001, 14)] + [0, 1, 2, 2, 3]
    rng.shuffle(lengths)
    block = shaped(make_signal(sum(lengths), sample_format, seed=7), shape)
    limiter = orvolimiter.Limiter(RATE, sample_format=sample_format)
    pieces, start = [], 0
    for n in lengths:
        pieces.append(limiter.process(frames_of(block, shape, start, start + n)))
        start += n
    out = np.concatenate(pieces, axis=1 if shape == "channels_first" else 0)
    assert_same(out, expected(clib, block, shape, sample_format, [sum(lengths)]))


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("sample_format", FORMATS)
def test_out_in_place_and_into_another_array(clib, sample_format, shape):
    block = shaped(make_signal(3000, sample_format, seed=3), shape)
    wanted = expected(clib, block, shape, sample_format, [3000])
    other = np.full_like(block, 5)
    result = orvolimiter.Limiter(RATE, sample_format=sample_format).process(block, out=other)
    assert result is other
    assert_same(other, wanted)
    in_place = block.copy()
    result = orvolimiter.Limiter(RATE, sample_format=sample_format).process(in_place, out=in_place)
    assert result is in_place
    assert_same(in_place, wanted)


def test_fortran_ordered_and_sliced_blocks(clib):
    stereo = make_signal(4000, "float32", seed=5)
    wanted = expected(clib, stereo, "frames_first", "float32", [4000])
    fortran = np.asfortranarray(stereo)
    out = orvolimiter.Limiter(RATE).process(fortran)
    assert out.flags.f_contiguous
    assert_same(np.ascontiguousarray(out), wanted)
    # A slice of a longer channels-first array keeps each row contiguous.
    wide = np.zeros((2, 6000), np.float32)
    wide[:, 1000:5000] = stereo.T
    out = orvolimiter.Limiter(RATE).process(wide[:, 1000:5000])
    assert_same(np.ascontiguousarray(out.T), wanted)


def _float64_with_ties(frames):
    """float64 samples, half of them exactly between two float32 values (rounded to even), the rest between
    them elsewhere: a truncating or double-rounding conversion gives other float32 samples."""
    low = make_signal(frames, "float32", seed=12)
    high = np.nextafter(low, np.float32(np.inf))
    tie = (low.astype(np.float64) + high.astype(np.float64)) / 2
    off = low.astype(np.float64) + (high.astype(np.float64) - low.astype(np.float64)) * 0.3
    return np.where(np.arange(frames)[:, None] % 2 == 0, tie, off)


def _with_gaps(stereo, step):
    """stereo as the view [:, ::step] (or [::step]) of a wider (longer) array of noise."""
    frames = stereo.shape[0]
    wide = np.full((frames, 2 * step), 7, stereo.dtype)
    wide[:, ::step] = stereo
    return wide[:, ::step]


# name, sample_format, the block made from the (frames, 2) samples, its frame axis (None: mono, the left channel)
LAYOUTS = [
    ("C", "float32", np.ascontiguousarray, 0),
    ("Fortran", "float32", np.asfortranarray, 0),
    ("channels first", "float32", lambda x: np.ascontiguousarray(x.T), 1),
    ("channels first, Fortran", "float32", lambda x: np.asfortranarray(x.T), 1),
    ("every other column x[:, ::2]", "float32", lambda x: _with_gaps(x, 2), 0),
    ("every third frame x[::3]", "float32", lambda x: np.repeat(x, 3, axis=0)[::3], 0),
    ("rows with gaps, channels first", "float32", lambda x: _with_gaps(x, 3).T, 1),
    ("frames reversed", "float32", lambda x: x[::-1].copy()[::-1], 0),
    ("channels reversed", "float32", lambda x: x[:, ::-1].copy()[:, ::-1], 0),
    ("both reversed, channels first", "float32", lambda x: x[::-1, ::-1].T.copy()[::-1, ::-1], 1),
    ("mono with gaps", "float32", lambda x: x[:, 0], None),
    ("mono reversed", "float32", lambda x: x[::-1, 0].copy()[::-1], None),
    ("float64 C", "float64", np.ascontiguousarray, 0),
    ("float64 Fortran, channels first", "float64", lambda x: np.asfortranarray(x.T), 1),
    ("float64 every other column", "float64", lambda x: _with_gaps(x, 2), 0),
    ("float64 frames reversed", "float64", lambda x: x[::-1].copy()[::-1], 0),
    ("float64 mono with gaps", "float64", lambda x: x[:, 0], None),
    ("int16 every other column", "int16", lambda x: _with_gaps(x, 2), 0),
    ("int16 frames reversed, channels first", "int16", lambda x: x[::-1].T.copy()[:, ::-1], 1),
    ("int24 every third frame", "int24", lambda x: np.repeat(x, 3, axis=0)[::3], 0),
    ("int24 channels reversed", "int24", lambda x: x[:, ::-1].copy()[:, ::-1], 0),
]


@pytest.mark.parametrize("name, dtype, make, axis", LAYOUTS, ids=[case[0] for case in LAYOUTS])
def test_any_layout_and_float64_give_the_float32_contiguous_bits(name, dtype, make, axis):
    frames = 9000
    samples = _float64_with_ties(frames) if dtype == "float64" else make_signal(frames, dtype, seed=3)
    sample_format = "float32" if dtype == "float64" else dtype
    # What the library computes on: float32 rounded to nearest (ties to even), as numpy's astype rounds.
    plain = samples.astype(np.float32) if dtype == "float64" else samples
    block = make(samples)
    assert block.dtype == samples.dtype
    reference = np.ascontiguousarray(plain if axis is not None else plain[:, 0])
    wanted = orvolimiter.Limiter(RATE, sample_format=sample_format).process(reference)
    before = block.copy()
    out = orvolimiter.Limiter(RATE, sample_format=sample_format).process(block)
    assert out.shape == block.shape
    assert_same(np.ascontiguousarray(out.T if axis == 1 else out), wanted)
    assert_same(block, before)
    # Into a strided out, and in place where the dtype allows it.
    target = _with_gaps(np.zeros((frames, 2), wanted.dtype), 2)
    target = target[:, 0] if axis is None else target.T if axis == 1 else target
    result = orvolimiter.Limiter(RATE, sample_format=sample_format).process(block, out=target)
    assert result is target
    assert_same(np.ascontiguousarray(target.T if axis == 1 else target), wanted)
    if dtype != "float64":
        orvolimiter.Limiter(RATE, sample_format=sample_format).process(block, out=block)
        assert_same(np.ascontiguousarray(block.T if axis == 1 else block), wanted)


def test_limit_takes_float64_and_strided_audio():
    samples = _float64_with_ties(6000)
    wanted = orvolimiter.limit(samples.astype(np.float32), RATE)
    for audio in (samples, np.asfortranarray(samples.T), _with_gaps(samples, 2), samples[::-1].copy()[::-1]):
        out = orvolimiter.limit(audio, RATE)
        assert out.dtype == np.float32 and out.shape == audio.shape
        assert_same(np.ascontiguousarray(out.T if out.shape[0] == 2 else out), wanted)


def test_square_block_follows_the_last_orientation(clib):
    stereo = make_signal(10, "float32", seed=9)
    wanted = expected(clib, stereo, "frames_first", "float32", [10])
    channels_first = orvolimiter.Limiter(RATE)
    first = channels_first.process(np.ascontiguousarray(stereo[:8].T))
    square = channels_first.process(np.ascontiguousarray(stereo[8:].T))
    assert_same(np.concatenate([first, square], axis=1).T.copy(), wanted)
    frames_first = orvolimiter.Limiter(RATE)
    assert_same(np.concatenate([frames_first.process(stereo[:2].copy()), frames_first.process(stereo[2:].copy())]),
                wanted)


def test_bypass_fade_and_reset_match_the_c_library(clib):
    block = make_signal(30000, "float32", seed=11)
    limiter = orvolimiter.Limiter(RATE)
    handle = clib.new(RATE, "float32")
    try:
        def both(start, stop):
            out = limiter.process(block[start:stop].copy())
            l, r = clib.process(handle, block[start:stop, 0], block[start:stop, 1], "float32")
            assert_same(out, np.stack([l, r], axis=1))
            return out

        both(0, 5000)
        limiter.bypass = True
        clib.set_param(handle, PARAM_BYPASS, BYPASS_ON)
        assert limiter.bypass
        # Bypassed audio passes unchanged and undelayed.
        assert_same(both(5000, 6000), block[5000:6000])
        limiter.fade_time_ms = 20
        clib.set_param(handle, PARAM_FADE_TIME_MS, 20)
        assert limiter.fade_time_ms == 20
        limiter.fade_bypass(False)
        clib.set_param(handle, PARAM_BYPASS, BYPASS_FADE)
        assert limiter.bypass  # until the bottom of the fade
        for start in range(6000, 10000, 500):
            both(start, start + 500)
        assert not limiter.bypass
        both(10000, 20000)
    finally:
        clib.lib.Deallocate(handle)
    limiter.reset()
    fresh = orvolimiter.Limiter(RATE)
    assert_same(limiter.process(block[20000:].copy()), fresh.process(block[20000:].copy()))


@pytest.mark.parametrize("frames", [0, 1, 100, 131, 132, 5000])
@pytest.mark.parametrize("shape", SHAPES)
def test_limit_is_the_aligned_stream(clib, shape, frames):
    for sample_format in FORMATS:
        block = shaped(make_signal(frames, sample_format, seed=frames), shape)
        latency = orvolimiter.LATENCY_FRAMES
        padded_l, padded_r = (np.concatenate([c, np.zeros(latency, c.dtype)]) for c in channels(block, shape))
        out_l, out_r = clib.limit(padded_l, padded_r, RATE, sample_format, [frames + latency])
        stream = {"frames_first": lambda: np.stack([out_l, out_r], axis=1),
                  "channels_first": lambda: np.stack([out_l, out_r]), "mono": lambda: out_l}[shape]()
        aligned = orvolimiter.limit(block, RATE)
        assert_same(aligned, frames_of(stream, shape, latency, latency + frames))
        raw = orvolimiter.limit(block, RATE, compensate_latency=False)
        assert_same(raw, frames_of(stream, shape, 0, frames))


def test_limit_infers_the_format_and_refuses_others():
    assert orvolimiter.limit(np.zeros((10, 2), np.int32), RATE).dtype == np.int32
    assert orvolimiter.limit(np.zeros((10, 2)), RATE).dtype == np.float32
    with pytest.raises(TypeError, match="float16"):
        orvolimiter.limit(np.zeros((10, 2), np.float16), RATE)
    with pytest.raises(TypeError, match="numpy array"):
        orvolimiter.limit([[0.0, 0.0]], RATE)


def test_properties():
    limiter = orvolimiter.Limiter(44100, sample_format="int24")
    assert (limiter.latency, limiter.sample_rate, limiter.sample_format) == (131, 44100, "int24")
    assert (limiter.bypass, limiter.fade_time_ms) == (False, 200)
    limiter.fade_time_ms = 0
    assert limiter.fade_time_ms == 0
    assert repr(limiter) == "Limiter(44100, sample_format='int24')"


FLOAT = np.zeros((16, 2), np.float32)


@pytest.mark.parametrize("make, error, message", [
    (lambda: orvolimiter.Limiter(0), ValueError, "sample_rate"),
    (lambda: orvolimiter.Limiter(-48000), ValueError, "sample_rate"),
    (lambda: orvolimiter.Limiter(2 ** 32), ValueError, "sample_rate"),
    (lambda: orvolimiter.Limiter(2 ** 70), ValueError, "sample_rate.*not 1180591620717411303424"),
    (lambda: orvolimiter.Limiter(48000.0), TypeError, "sample_rate must be an int"),
    (lambda: orvolimiter.Limiter(True), TypeError, "sample_rate must be an int"),
    (lambda: orvolimiter.Limiter(RATE, sample_format="float64"), ValueError, "sample_format"),
    (lambda: orvolimiter.Limiter(RATE, "int16"), TypeError, ""),
])
def test_constructor_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


@pytest.mark.parametrize("sample_format, block, error, message", [
    ("float32", FLOAT.astype(np.float16), TypeError, "float32 or float64 array.*not float16"),
    ("int16", FLOAT.astype(np.float64), TypeError, "int16 array.*not float64"),
    ("float32", FLOAT.astype(">f4"), TypeError, "float32"),
    ("float32", FLOAT.astype(np.int16), TypeError, "not int16"),
    ("int16", FLOAT, TypeError, "int16 array.*not float32"),
    ("int24", FLOAT.astype(np.int16), TypeError, "int32 array"),
    ("int16", FLOAT.astype(np.int32), TypeError, "int16 array"),
    ("float32", FLOAT.tolist(), TypeError, "numpy array"),
    ("float32", np.zeros((16, 3), np.float32), ValueError, r"shape.*\(16, 3\)"),
    ("float32", np.zeros((2, 2, 2), np.float32), ValueError, "shape"),
    ("float32", np.ones((), np.float32), ValueError, "shape"),
    ("int24", np.full((4, 2), 8388608, np.int32), ValueError, "24-bit range"),
    ("int24", np.full(4, -8388609, np.int32), ValueError, "24-bit range"),
])
def test_block_errors(sample_format, block, error, message):
    with pytest.raises(error, match=message):
        orvolimiter.Limiter(RATE, sample_format=sample_format).process(block)


def test_out_errors():
    limiter = orvolimiter.Limiter(RATE)
    block = np.zeros((64, 2), np.float32)
    read_only = np.zeros((64, 2), np.float32)
    read_only.flags.writeable = False
    shifted = np.zeros((65, 2), np.float32)
    for out, error, message in [
        (np.zeros((64, 2), np.float64), TypeError, "out must be a float32 array"),
        (np.zeros((2, 64), np.float32), ValueError, "shape"),
        (np.zeros((63, 2), np.float32), ValueError, "shape"),
        (read_only, ValueError, "read-only"),
        ("out", TypeError, "numpy array"),
    ]:
        with pytest.raises(error, match=message):
            limiter.process(block, out=out)
    with pytest.raises(ValueError, match="overlaps"):
        limiter.process(shifted[:64], out=shifted[1:])
    with pytest.raises(ValueError, match="fade_time_ms"):
        limiter.fade_time_ms = -1
    with pytest.raises(ValueError, match="fade_time_ms"):
        limiter.fade_time_ms = 2 ** 31
    with pytest.raises(TypeError, match="fade_time_ms"):
        limiter.fade_time_ms = 1.5
    # A refused call leaves the stream where it was: nothing was processed.
    assert_same(limiter.process(block), np.zeros_like(block))


def test_help_reads_well():
    text = orvolimiter.__doc__ + orvolimiter.Limiter.__doc__ + orvolimiter.Limiter.process.__doc__
    for word in ["limit_file", "sample_format", "int24", "GIL", "(frames, 2)"]:
        assert word in text
    for function in [orvolimiter.limit, orvolimiter.limit_file, orvolimiter.Limiter.fade_bypass,
                     orvolimiter.Limiter.reset]:
        assert function.__doc__ and len(function.__doc__) > 60


def test_limiters_on_threads_give_their_own_streams(clib):
    # Short blocks keep the GIL and long ones release it; four streams at once must not disturb each other.
    import threading

    streams = [make_signal(60000, "float32", seed=20 + i) for i in range(4)]
    lengths = [100, 5000, 64512 + 7, 3, 4095, 4096]
    results = [None] * 4

    def run(i):
        limiter = orvolimiter.Limiter(RATE)
        pieces, start = [], 0
        while start < len(streams[i]):
            n = lengths[(start + i) % len(lengths)]
            pieces.append(limiter.process(streams[i][start:start + n]))
            start += n
        results[i] = np.concatenate(pieces)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for stream, result in zip(streams, results):
        assert_same(result, expected(clib, stream, "frames_first", "float32", [len(stream)]))


def _square_cases():
    """(2, 2) arrays and the orientation process() takes them in: the one whose frames are contiguous where only
    one is (a slice of a longer array), else frames first (a fresh instance)."""
    a = make_signal(300, "float32", seed=12)
    return [
        ("C order", np.ascontiguousarray(a[:2]), "frames_first"),
        ("Fortran order", np.asfortranarray(a[:2]), "frames_first"),
        ("transposed", np.ascontiguousarray(a[:2].T).T, "frames_first"),
        ("two frames of a (2, frames) array", np.ascontiguousarray(a.T)[:, 5:7], "channels_first"),
        ("two frames of a Fortran (frames, 2) array", np.asfortranarray(a)[5:7], "frames_first"),
    ]


@pytest.mark.parametrize("name, block, shape", _square_cases(), ids=[c[0] for c in _square_cases()])
def test_limit_takes_a_square_array_as_process_does(clib, name, block, shape):
    left, right = channels(block, shape)
    latency = orvolimiter.LATENCY_FRAMES
    out_l, out_r = clib.limit(np.concatenate([left, np.zeros(latency, np.float32)]),
                              np.concatenate([right, np.zeros(latency, np.float32)]), RATE, "float32", [2 + latency])
    stream = np.stack([out_l, out_r], axis=1 if shape == "frames_first" else 0)
    assert_same(orvolimiter.Limiter(RATE).process(block.copy(order="K")),
                frames_of(stream, shape, 0, 2))
    assert_same(np.ascontiguousarray(orvolimiter.limit(block, RATE)),
                np.ascontiguousarray(frames_of(stream, shape, latency, latency + 2)))
    assert_same(np.ascontiguousarray(orvolimiter.limit(block, RATE, compensate_latency=False)),
                np.ascontiguousarray(frames_of(stream, shape, 0, 2)))


@pytest.mark.parametrize("accepted, refused, set_it", [
    # each option at its two edges, and one step past each
    ([1, 4294967295], [0, 4294967296], lambda v: orvolimiter.Limiter(v)),
    ([0, 2147483647], [-1, 2147483648], lambda v: setattr(orvolimiter.Limiter(RATE), "fade_time_ms", v)),
    ([-8388608, 8388607], [-8388609, 8388608],
     lambda v: orvolimiter.Limiter(RATE, sample_format="int24").process(np.full((4, 2), v, np.int32))),
])
def test_option_ranges_at_both_edges(accepted, refused, set_it):
    for value in accepted:
        set_it(value)
    for value in refused:
        with pytest.raises(ValueError):
            set_it(value)


def test_a_long_call_lets_other_threads_run():
    # Run apart, so that a call that kept the GIL hangs that process, not the suite. A thread sees the output
    # half written: only possible while the call runs, so only if it let go of the GIL. The look is tried over
    # many calls: any one long enough that the waiting thread is given the GIL.
    script = """
import threading, numpy as np, orvolimiter
block = np.full((4_000_000, 2), 0.5, np.float32)
out = np.zeros_like(block)
seen = threading.Event()
calling = threading.Event()
stop = False
def look():
    while not stop:
        if calling.is_set() and out[200, 0] != 0 and out[-1, 0] == 0:
            seen.set()
            return
thread = threading.Thread(target=look)
thread.start()
limiter = orvolimiter.Limiter(48000)
for attempt in range(50):
    out[:] = 0
    calling.set()
    limiter.process(block, out=out)
    calling.clear()
    if seen.is_set():
        break
stop = True
thread.join()
print("seen" if seen.is_set() else "never seen")
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "seen"


def delayed(block):
    """The block's frames LATENCY_FRAMES later, as a bypass that keeps the latency outputs them."""
    out = np.zeros_like(block)
    out[orvolimiter.LATENCY_FRAMES:] = block[:len(block) - orvolimiter.LATENCY_FRAMES]
    return out


@pytest.mark.parametrize("fade_ms, fade, settle", [
    (0, True, 0),           # no fade: a clean switch from the next call
    (200, False, 0),        # switched at once
    (20, True, 960 + 2),    # 20 ms down and up at 48 kHz
])
@pytest.mark.parametrize("shape", ["frames_first", "mono"])
def test_keep_latency_delays_the_bypassed_audio_bit_for_bit(clib, fade_ms, fade, settle, shape):
    signal = make_signal(40000, "float32", seed=5)
    if shape == "mono":
        signal = signal[:, :1].repeat(2, axis=1)
    # The library alone, never bypassed, in one stream: what limiting gives, before and after the bypass.
    left, right = clib.limit(signal[:, 0].copy(), signal[:, 1].copy(), RATE, "float32", [len(signal)])
    library = np.stack([left, right], axis=1)
    late = delayed(signal)
    limiter = orvolimiter.Limiter(RATE, keep_latency=True)
    assert limiter.keep_latency and not orvolimiter.Limiter(RATE).keep_latency
    limiter.fade_time_ms = fade_ms
    off, on = 9000, 25000
    cuts = [0, 3000, 6000, off, 12000, on, 30000, len(signal)]
    out = np.empty_like(signal)
    for start, stop in zip(cuts, cuts[1:]):
        if start in (off, on):
            if fade:
                limiter.fade_bypass(start == off)
            else:
                limiter.bypass = start == off
        block = signal[start:stop] if shape != "mono" else signal[start:stop, 0]
        limited = limiter.process(block.copy())
        out[start:stop] = limited if shape != "mono" else limited[:, None]
    assert_same(out[:off], library[:off])
    assert_same(out[off + settle:on], late[off + settle:on])
    # The limiter ran on through the bypass: back on, nothing older than the latency comes out.
    assert_same(out[on + settle:], library[on + settle:])
    assert not limiter.bypass


def test_keep_latency_state_reset_and_refusals():
    signal = make_signal(6000, "float32", seed=8)
    limiter = orvolimiter.Limiter(RATE, keep_latency=True)
    limiter.fade_time_ms = 20
    limiter.process(signal[:100].copy())
    limiter.fade_bypass(True)
    limiter.process(signal[:100].copy())
    assert not limiter.bypass  # until the bottom of the fade
    limiter.process(signal[:1000].copy())
    assert limiter.bypass
    # A reset keeps the state and the fade time; bypassed, a new stream starts with the latency's silence.
    limiter.reset()
    assert limiter.bypass and limiter.fade_time_ms == 20
    assert_same(limiter.process(signal.copy()), delayed(signal))
    # Started bypassed, there is nothing to fade from: the delayed input from the first frame, in place too.
    fresh = orvolimiter.Limiter(RATE, keep_latency=True)
    fresh.fade_bypass(True)
    block = signal.copy()
    fresh.process(block, out=block)
    assert_same(block, delayed(signal))
    with pytest.raises(ValueError, match="keep_latency needs sample_format='float32'"):
        orvolimiter.Limiter(RATE, sample_format="int16", keep_latency=True)
