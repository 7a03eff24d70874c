"""Loudness targets from Python: limit_file and limit with target_loudness run orvolimit's search and check."""

import json
import math
import subprocess

import numpy as np
import pytest

import orvolimiter
from support import read_wav_samples, without_peak_time, write_wav

RATE = 48000


def swells(seconds, channels, seed):
    """Low-passed noise swelling every 1.3 s with a 10 ms hit every quarter second: peaks well above its
    loudness, so a loud target needs the limiter."""
    rng = np.random.default_rng(seed)
    noise = rng.uniform(-1.0, 1.0, (RATE * seconds, channels))
    kernel = np.ones(6) / 6.0  # twice: a low-pass at about 4 kHz
    for _ in range(2):
        noise = np.stack([np.convolve(noise[:, c], kernel, mode="same") for c in range(channels)], axis=1)
    t = np.arange(RATE * seconds) / RATE
    envelope = (0.3 + 0.7 * np.sin(np.pi * t / 1.3) ** 2) * np.where(np.mod(t, 0.25) < 0.01, 2.5, 1.0)
    signal = noise * envelope[:, None]
    return (signal * (0.25 / np.abs(signal).max())).astype(np.float32)


def run_orvolimit(orvolimit, *args):
    return subprocess.run([str(orvolimit), *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("target, true_peak", [(-23.0, -1.0), (-16.0, -1.5), (-14.0, -1.0)])
def test_limit_file_is_orvolimits_targeted_run(tmp_path, orvolimit, target, true_peak):
    source = tmp_path / "in.wav"
    write_wav(source, swells(6, 2, seed=3), RATE, "float32")
    ours, theirs = tmp_path / "ours.wav", tmp_path / "theirs.wav"
    try:
        summary = orvolimiter.limit_file(source, ours, target_loudness=target, max_true_peak=true_peak)
    except orvolimiter.UnreachableTargetError as error:
        done = run_orvolimit(orvolimit, "--target-loudness", target, "--max-true-peak", true_peak, source, theirs)
        assert done.returncode == 4 and error.reason in done.stderr
        assert not ours.exists() and not theirs.exists()
        return
    done = run_orvolimit(orvolimit, "--json", "--target-loudness", target, "--max-true-peak", true_peak, source,
                         theirs)
    assert done.returncode == 0, done.stderr
    assert without_peak_time(ours.read_bytes()) == without_peak_time(theirs.read_bytes())
    reported = json.loads(done.stdout)
    for key in ("target_loudness_lufs", "max_true_peak_dbtp", "limiter_passes", "album"):
        assert summary[key] == reported[key], key
    for key in ("input_gain_db", "output_trim_db"):
        assert summary[key] == pytest.approx(reported[key], abs=1e-12), key
    assert summary["output_loudness_lufs"] == pytest.approx(target, abs=0.1)
    assert summary["output_true_peak_dbtp"] <= true_peak


def test_limit_file_needs_the_limiter_for_a_loud_target(tmp_path):
    write_wav(tmp_path / "in.wav", swells(6, 2, seed=3), RATE, "float32")
    summary = orvolimiter.limit_file(tmp_path / "in.wav", tmp_path / "out.wav", target_loudness=-20.0)
    assert summary["limiter_passes"] == 0 and summary["max_gain_reduction_db"] < 0.01
    # 1 dB louder than the input's peaks allow with a gain alone: the limiter squeezes them.
    ratio = summary["input_true_peak_dbtp"] - summary["input_loudness_lufs"]
    loud = round(-1.1 - ratio + 1.0, 1)
    squeezed = orvolimiter.limit_file(tmp_path / "in.wav", tmp_path / "loud.wav", target_loudness=loud)
    assert squeezed["limiter_passes"] > 0 and squeezed["max_gain_reduction_db"] > 0.0
    assert squeezed["output_loudness_lufs"] == pytest.approx(loud, abs=0.1)
    assert squeezed["output_true_peak_dbtp"] <= -1.0


@pytest.mark.parametrize("layout", ["frames-first", "channels-first", "mono"])
def test_limit_with_target_is_limit_file_on_the_same_samples(tmp_path, layout):
    audio = swells(3, 1 if layout == "mono" else 2, seed=5)
    write_wav(tmp_path / "in.wav", audio, RATE, "float32")
    orvolimiter.limit_file(tmp_path / "in.wav", tmp_path / "out.wav", target_loudness=-18.0, sample_format="float")
    _, _, written = read_wav_samples(tmp_path / "out.wav")
    given = audio[:, 0] if layout == "mono" else (audio.T if layout == "channels-first" else audio)
    limited = orvolimiter.limit(given, RATE, target_loudness=-18.0)
    assert limited.shape == given.shape and limited.dtype == np.float32
    expected = written[:, 0] if layout == "mono" else (written.T if layout == "channels-first" else written)
    assert np.array_equal(limited.view(np.uint32), np.ascontiguousarray(expected).view(np.uint32))


def test_unreachable_target_raises_with_the_closest_and_writes_nothing(tmp_path):
    t = np.arange(RATE * 3) / RATE
    tone = (0.5 * np.sin(2 * np.pi * 997.0 * t)).astype(np.float32)[:, None]
    write_wav(tmp_path / "tone.wav", tone, RATE, "float32")
    with pytest.raises(orvolimiter.UnreachableTargetError) as caught:
        orvolimiter.limit_file(tmp_path / "tone.wav", tmp_path / "out.wav", target_loudness=-2.0)
    assert isinstance(caught.value, orvolimiter.Error)
    assert -6.0 < caught.value.closest_lufs < -2.0
    assert not (tmp_path / "out.wav").exists()
    silent = np.zeros((RATE, 2), np.float32)
    with pytest.raises(orvolimiter.UnreachableTargetError) as caught:
        orvolimiter.limit(silent, RATE, target_loudness=-14.0)
    assert caught.value.closest_lufs == -math.inf


def test_targeted_summary_has_the_keys_of_orvolimits_json(tmp_path, orvolimit):
    source = tmp_path / "in.wav"
    write_wav(source, swells(3, 1, seed=7), RATE, "float32")
    summary = orvolimiter.limit_file(source, tmp_path / "ours.wav", target_loudness=-20.0)
    done = run_orvolimit(orvolimit, "--json", "--target-loudness", -20, source, tmp_path / "theirs.wav")
    assert done.returncode == 0, done.stderr
    reported = json.loads(done.stdout)
    assert list(summary) == list(reported)
    assert {"target_loudness_lufs", "input_gain_db", "limiter_passes"} <= set(summary)


def test_unreachable_target_names_the_closest_as_orvolimits_json_does(tmp_path, orvolimit):
    t = np.arange(RATE * 3) / RATE
    write_wav(tmp_path / "tone.wav", (0.5 * np.sin(2 * np.pi * 997.0 * t)).astype(np.float32)[:, None], RATE,
              "float32")
    with pytest.raises(orvolimiter.UnreachableTargetError) as caught:
        orvolimiter.limit_file(tmp_path / "tone.wav", tmp_path / "ours.wav", target_loudness=-2.0)
    done = run_orvolimit(orvolimit, "--json", "--target-loudness", -2, tmp_path / "tone.wav", tmp_path / "theirs.wav")
    assert done.returncode == 4
    reported = json.loads(done.stdout)
    assert list(reported) == ["error", "file", "closest_lufs"]
    assert reported["closest_lufs"] == caught.value.closest_lufs
    assert (reported["error"], reported["file"]) == (caught.value.reason, str(tmp_path / "tone.wav"))
    assert f"{caught.value.closest_lufs:.1f} LUFS" in caught.value.reason


def test_target_options_are_checked():
    audio = swells(1, 2, seed=1)
    with pytest.raises(TypeError):
        orvolimiter.limit((audio * 32767).astype(np.int16), RATE, target_loudness=-14.0)
    with pytest.raises(ValueError):
        orvolimiter.limit(audio, RATE, target_loudness=3.0)
    with pytest.raises(ValueError):
        orvolimiter.limit(audio, RATE, target_loudness=-14.0, max_true_peak=-30.0)
