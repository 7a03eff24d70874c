"""orvolimiter.limit_file: the orvolimit job through the host's own code, byte for byte."""

import json
import os
import pathlib
import subprocess

import numpy as np
import pytest

import orvolimiter
from support import make_signal, read_wav_samples, without_peak_time, write_wav

RATE = 44100

CASES = [
    # sample format, channels, limit_file options (as orvolimit flags)
    ("int16", 2, {}),
    ("int24", 2, {}),
    ("float32", 2, {}),
    ("int24", 1, {}),
    ("int16", 2, {"raw": True}),
    ("float32", 2, {"path": "16", "sample_format": "16"}),
    ("int24", 2, {"bypass": True}),
    ("int16", 2, {"container": "flac"}),
    ("float32", 1, {"meter": False}),
]


def flags(options):
    out = []
    for key, value in options.items():
        if key == "meter":
            out.append("--no-meter")
        elif value is True:
            out.append("--" + key)
        else:
            out += ["--" + key.replace("_", "-"), str(value)]
    return out


def run_orvolimit(orvolimit, *args):
    return subprocess.run([str(orvolimit), *map(str, args)], capture_output=True, text=True)


@pytest.mark.parametrize("sample_format, channels, options", CASES)
def test_output_and_summary_match_orvolimit(tmp_path, orvolimit, sample_format, channels, options):
    source = tmp_path / "in.wav"
    write_wav(source, make_signal(30000, sample_format, seed=channels, channels=channels), RATE, sample_format)
    suffix = ".flac" if options.get("container") == "flac" else ".wav"
    ours, theirs = tmp_path / ("ours" + suffix), tmp_path / ("theirs" + suffix)
    summary = orvolimiter.limit_file(source, ours, **options)
    done = run_orvolimit(orvolimit, "--json", *flags(options), source, theirs)
    assert done.returncode == 0, done.stderr
    assert without_peak_time(ours.read_bytes()) == without_peak_time(theirs.read_bytes())
    reported = json.loads(done.stdout)
    assert set(summary) == set(reported) and summary["warnings"] == []
    assert (summary["input"], summary["output"]) == (str(source), str(ours))
    reported["output"] = str(ours)
    summary["metadata_dropped"] = ", ".join(summary["metadata_dropped"])
    summary["warnings"] = "; ".join(summary["warnings"])
    for key, value in reported.items():
        if isinstance(value, float) and key not in ("elapsed_seconds", "speed_x_realtime"):
            assert float("%.6g" % summary[key]) == value, key
        elif key not in ("elapsed_seconds", "speed_x_realtime"):
            assert summary[key] == value, key


@pytest.mark.parametrize("sample_format, options", [
    ("int16", {}),
    ("int24", {"sample_format": "float"}),
    ("float32", {"meter": False}),
    ("int16", {"container": "flac", "bypass": True}),
])
def test_summary_has_the_keys_of_orvolimits_json(tmp_path, orvolimit, sample_format, options):
    # The container and the name disagree (flac into .wav): a warning, in both, as list and as text.
    source = tmp_path / "in.wav"
    write_wav(source, make_signal(20000, sample_format, seed=6), RATE, sample_format)
    summary = orvolimiter.limit_file(source, tmp_path / "ours.wav", **options)
    done = run_orvolimit(orvolimit, "--json", *flags(options), source, tmp_path / "theirs.wav")
    assert done.returncode == 0, done.stderr
    reported = json.loads(done.stdout)
    # One schema writes both: the same keys in the same order.
    assert list(summary) == list(reported)
    assert "; ".join(summary["warnings"]) == reported["warnings"].replace("theirs.wav", "ours.wav")
    assert bool(summary["warnings"]) == ("container" in options)
    assert summary["clamped_samples"] == reported["clamped_samples"]
    # Loud material on an integer path reaches the clamp; the float path and a bypassed run have none.
    clamping = sample_format != "float32" and not options.get("bypass")
    assert (summary["clamped_samples"] > 0) == clamping


@pytest.mark.parametrize("sample_format", ["int16", "int24", "float32"])
def test_file_samples_are_limit_of_the_input(tmp_path, sample_format):
    samples = make_signal(20000, sample_format, seed=4)
    write_wav(tmp_path / "in.wav", samples, RATE, sample_format)
    orvolimiter.limit_file(str(tmp_path / "in.wav"), str(tmp_path / "out.wav"))
    _, _, written = read_wav_samples(tmp_path / "out.wav")
    limited = orvolimiter.limit(samples, RATE)
    assert written.dtype == limited.dtype
    view = np.uint32 if limited.dtype == np.float32 else limited.dtype
    assert np.array_equal(written.view(view), limited.view(view))


def test_errors_carry_orvolimits_message(tmp_path, orvolimit):
    missing = tmp_path / "missing.wav"
    with pytest.raises(orvolimiter.Error) as raised:
        orvolimiter.limit_file(missing, tmp_path / "out.wav")
    done = run_orvolimit(orvolimit, missing, tmp_path / "out.wav")
    assert done.returncode == 2
    assert done.stderr.strip() == f"orvolimit: error: {raised.value}"
    assert (raised.value.file, str(raised.value)) == (str(missing), f"{missing}: {raised.value.reason}")
    assert not (tmp_path / "out.wav").exists()

    write_wav(tmp_path / "in.wav", make_signal(1000, "int16"), RATE, "int16")
    existing = tmp_path / "existing.wav"
    existing.write_bytes(b"keep me")
    with pytest.raises(orvolimiter.Error, match="already exists"):
        orvolimiter.limit_file(tmp_path / "in.wav", existing)
    assert existing.read_bytes() == b"keep me"
    orvolimiter.limit_file(tmp_path / "in.wav", existing, force=True)
    assert existing.read_bytes()[:4] == b"RIFF"

    not_audio = tmp_path / "notes.wav"
    not_audio.write_text("not a sound file")
    with pytest.raises(orvolimiter.Error, match="notes.wav"):
        orvolimiter.limit_file(not_audio, tmp_path / "out.wav")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["existing.wav", "in.wav", "notes.wav"]


@pytest.mark.parametrize("options, message", [
    ({"path": "32"}, "path"),
    ({"container": "zip"}, "container"),
    ({"sample_format": "8"}, "sample_format"),
    ({"quality": 1.5}, "quality"),
])
def test_unknown_option_values(tmp_path, options, message):
    with pytest.raises(ValueError, match=message):
        orvolimiter.limit_file(tmp_path / "in.wav", tmp_path / "out.wav", **options)
    with pytest.raises(TypeError):
        orvolimiter.limit_file(tmp_path / "in.wav", tmp_path / "out.wav", loudness=True)
    with pytest.raises(TypeError, match="path"):
        orvolimiter.limit_file(42, tmp_path / "out.wav")


def test_input_may_be_a_pathlib_path_or_bytes(tmp_path):
    write_wav(tmp_path / "in.wav", make_signal(500, "int16"), RATE, "int16")
    summary = orvolimiter.limit_file(bytes(tmp_path / "in.wav"), pathlib.PurePath(tmp_path / "out.wav"))
    assert (summary["frames"], summary["channels"], summary["sample_path"]) == (500, 2, "16")
    assert summary["input"] == str(tmp_path / "in.wav")
    assert (tmp_path / "out.wav").exists()


def test_trace_is_orvolimits(tmp_path, orvolimit):
    write_wav(tmp_path / "in.wav", make_signal(30000, "int24", seed=8), RATE, "int24")
    orvolimiter.limit_file(tmp_path / "in.wav", tmp_path / "ours.wav", trace=tmp_path / "ours.csv")
    done = run_orvolimit(orvolimit, "-q", "--trace", tmp_path / "theirs.csv", tmp_path / "in.wav",
                         tmp_path / "theirs.wav")
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "ours.csv").read_bytes() == (tmp_path / "theirs.csv").read_bytes()
    assert len((tmp_path / "ours.csv").read_text().splitlines()) > 50


@pytest.mark.parametrize("argument", ["input", "output", "trace"])
@pytest.mark.parametrize("kind", [str, bytes, pathlib.PurePath])
def test_a_nul_in_a_path_is_refused_as_os_refuses_it(tmp_path, argument, kind):
    # C would end the name at the NUL: "out\0.wav" would write "out".
    write_wav(tmp_path / "in.wav", make_signal(500, "int16"), RATE, "int16")
    paths = {"input": tmp_path / "in.wav", "output": tmp_path / "out.wav", "trace": tmp_path / "trace.csv"}
    truncated = paths[argument].parent / paths[argument].stem
    poisoned = str(truncated) + "\0" + paths[argument].suffix
    paths[argument] = os.fsencode(poisoned) if kind is bytes else kind(poisoned)
    with pytest.raises(ValueError, match="embedded null"):
        os.stat(paths[argument])
    with pytest.raises(ValueError, match=f"{argument}: embedded null byte"):
        orvolimiter.limit_file(paths["input"], paths["output"], trace=paths["trace"])
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]
