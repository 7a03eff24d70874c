"""python3 -m orvolimiter.batch on a local Dask cluster of two worker processes (loopback only)."""

import errno
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from support import make_signal, without_peak_time, write_wav

FORMATS = ["int16", "int24", "float32"]


def wait_for(condition, what, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    pytest.fail(f"timed out waiting for {what}")


def _interruptible():
    # A run started in the background by a shell ignores SIGINT, and so would the batch and its Python: it
    # gets SIGINT as a foreground run in a terminal does, whatever started the tests.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_batch(*args, stderr=subprocess.PIPE):
    return subprocess.Popen([sys.executable, "-m", "orvolimiter.batch", "-j", "2", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=stderr, text=True, preexec_fn=_interruptible)


def finish(process, timeout=120):
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the batch did not end: {err}")
    return process.returncode, err


def report_lines(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.endswith("}")]


def reference(orvolimit, source, target):
    done = subprocess.run([str(orvolimit), "-q", str(source), str(target)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return without_peak_time(target.read_bytes())


@pytest.fixture
def catalogue(tmp_path):
    """20 short files of every format, mono and stereo, some in a sub-folder: {relative path: file}."""
    files = {}
    for i in range(20):
        relative = pathlib.Path("disc2" if i % 3 == 2 else ".") / f"track{i:02}.wav"
        path = tmp_path / "in" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        sample_format = FORMATS[i % 3]
        write_wav(path, make_signal(6000 + 700 * i, sample_format, seed=i, channels=1 + (i % 2)), 44100,
                  sample_format)
        files[relative] = path
    return files


def check_outputs(orvolimit, files, out, tmp_path):
    refs = tmp_path / "refs"
    refs.mkdir(exist_ok=True)
    for relative, source in files.items():
        written = out / relative
        assert written.exists(), f"{relative} is missing"
        assert without_peak_time(written.read_bytes()) == reference(orvolimit, source, refs / relative.name), relative
    leftovers = [p for p in out.rglob(".*")]
    assert leftovers == [], "temporary files left behind"


def test_catalogue_gives_orvolimits_bytes_and_reports_failures(tmp_path, orvolimit, catalogue):
    (tmp_path / "in" / "notes.wav").write_text("not a sound file")
    out = tmp_path / "out"
    code, err = finish(start_batch("-o", out, tmp_path / "in"))
    assert code == 2, err
    lines = report_lines(out / "orvolimiter-batch.jsonl")
    assert sorted(line["status"] for line in lines) == ["failed"] + ["ok"] * 20
    failed = next(line for line in lines if line["status"] == "failed")
    assert failed["error"].startswith(str(tmp_path / "in" / "notes.wav") + ": ")
    assert {line["frames"] for line in lines if line["status"] == "ok"} == {6000 + 700 * i for i in range(20)}
    check_outputs(orvolimit, catalogue, out, tmp_path)


def fifo_readers(fifo):
    """Processes (other than this one) that have the FIFO open."""
    pids = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            if any(os.readlink(fd) == str(fifo) for fd in (entry / "fd").iterdir()):
                pids.append(int(entry.name))
        except OSError:
            pass
    return pids


def open_for_writing(fifo):
    """Waits until a reader opens the FIFO, then returns a blocking write descriptor."""
    def attempt():
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            return None
    fd = wait_for(attempt, "a worker to open the input")
    os.set_blocking(fd, True)
    return fd


def serve_fifo(fifo, data, done):
    """Writes the whole of data to each reader that opens the FIFO, until done is set."""
    while not done.is_set():
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.05)
            continue
        os.set_blocking(fd, True)
        try:
            os.write(fd, data)
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)


def test_a_worker_killed_mid_task_leaves_nothing_partial(tmp_path, orvolimit, catalogue):
    # The input of one task is a FIFO, so the test decides how far that task gets: half the file, then its
    # worker is killed while it waits for the rest.
    data_file = tmp_path / "slow-data.wav"
    write_wav(data_file, make_signal(200000, "int16", seed=99), 44100, "int16")
    data = data_file.read_bytes()
    # Named on its own: a folder's walk takes regular files only.
    fifo = tmp_path / "in" / "slow.wav"
    os.mkfifo(fifo)
    out = tmp_path / "out"
    batch = start_batch("-o", out, tmp_path / "in", fifo)
    try:
        fd = open_for_writing(fifo)
        os.write(fd, data[:len(data) // 2])
        temporaries = lambda: [p for p in out.glob(".slow.wav.orvolimit-*") if p.stat().st_size > 65536]
        wait_for(temporaries, "a partial output")
        killed = wait_for(lambda: fifo_readers(fifo), "the worker reading it")
        for reader in killed:
            os.kill(reader, signal.SIGKILL)
        # Closed at once: the attempt that follows may start as soon as the worker is gone (the other worker is
        # often idle by then), and must find no writer holding the rest of the first attempt's stream.
        os.close(fd)
        wait_for(lambda: not set(killed) & set(fifo_readers(fifo)), "the killed worker to be gone")
        # The task runs again on a worker, which reads the whole file this time. Dask may start an attempt
        # more than once, so every reader that opens the FIFO gets the whole file, as from a regular file.
        done = threading.Event()
        feeder = threading.Thread(target=serve_fifo, args=(fifo, data, done))
        feeder.start()
        try:
            code, err = finish(batch)
        finally:
            done.set()
            feeder.join()
    finally:
        if batch.poll() is None:
            batch.kill()
    assert code == 0, err
    lines = report_lines(out / "orvolimiter-batch.jsonl")
    assert sorted(line["status"] for line in lines) == ["ok"] * 21
    files = dict(catalogue)
    files[pathlib.Path("slow.wav")] = data_file
    check_outputs(orvolimit, files, out, tmp_path)


def test_resume_after_an_interrupted_run_checks_more_than_names(tmp_path, orvolimit, catalogue):
    # One input is a FIFO that nobody writes: its task waits while the others finish, then the run is
    # interrupted as Ctrl-C would.
    stuck = tmp_path / "in" / "stuck.wav"
    os.mkfifo(stuck)
    out = tmp_path / "out"
    report = out / "orvolimiter-batch.jsonl"
    log = tmp_path / "interrupted.log"
    with open(log, "w") as stderr:
        batch = start_batch("-o", out, tmp_path / "in", stuck, stderr=stderr)
    try:
        wait_for(lambda: len(report_lines(report)) == 20, "the other files")
        batch.send_signal(signal.SIGINT)
        # Once the run has taken the interrupt (it says so), let the waiting task fail (end of file at once), so
        # that the workers can stop. Sooner, its failure could end the run first: a race with the signal.
        wait_for(lambda: "interrupted; --resume" in log.read_text(), "the run to take the interrupt")
        os.close(open_for_writing(stuck))
        code, _ = finish(batch)
    finally:
        if batch.poll() is None:
            batch.kill()
    err = log.read_text()
    assert code == 130, err
    assert not (out / "stuck.wav").exists()

    # Damage that a name and a size do not show: a flipped byte in an output, an input rewritten with other
    # samples of the same length and its old modification time; and an output cut short.
    flipped = out / "track03.wav"
    content = bytearray(flipped.read_bytes())
    content[-10] ^= 0x40
    flipped.write_bytes(bytes(content))
    changed = catalogue[pathlib.Path("track04.wav")]
    times = changed.stat()
    write_wav(changed, make_signal(6000 + 700 * 4, "int24", seed=1234, channels=1), 44100, "int24")
    os.utime(changed, ns=(times.st_atime_ns, times.st_mtime_ns))
    assert changed.stat().st_size == times.st_size
    cut = out / "disc2" / "track05.wav"
    cut.write_bytes(cut.read_bytes()[:-100])
    os.unlink(stuck)
    write_wav(stuck, make_signal(5000, "float32", seed=5), 44100, "float32")

    before = len(report_lines(report))
    code, err = finish(start_batch("--resume", "-o", out, tmp_path / "in"))
    assert code == 0, err
    resumed = report_lines(report)[before:]
    redone = sorted(pathlib.Path(line["output"]).name for line in resumed if line["status"] == "ok")
    assert redone == ["stuck.wav", "track03.wav", "track04.wav", "track05.wav"]
    assert sum(line["status"] == "skipped" for line in resumed) == 17
    files = dict(catalogue)
    files[pathlib.Path("stuck.wav")] = stuck
    check_outputs(orvolimit, files, out, tmp_path)


def test_bad_command_lines_stop_before_anything_runs(tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    for folder in ("a", "b"):
        write_wav(tmp_path / folder / "same.wav", make_signal(100, "int16"), 44100, "int16")
    out = tmp_path / "out"
    for args, message in [
        (["-o", out, tmp_path / "a" / "same.wav", tmp_path / "b" / "same.wav"], "would be written from both"),
        (["-o", out, tmp_path / "missing.wav"], "no such file"),
        (["-o", tmp_path / "a", tmp_path / "a" / "same.wav"], "is an input"),
        (["-j", "0", "-o", out, tmp_path / "a"], "-j"),
        ([tmp_path / "a"], "-o"),
    ]:
        done = subprocess.run([sys.executable, "-m", "orvolimiter.batch", *map(str, args)], capture_output=True,
                              text=True)
        assert done.returncode == 1 and message in done.stderr, (args, done.stderr)
    assert not out.exists()


def test_folders_that_cannot_be_walked_end_the_run_with_one_line(tmp_path):
    music = tmp_path / "music"
    (music / "album").mkdir(parents=True)
    write_wav(music / "album" / "a.wav", make_signal(100, "int16"), 44100, "int16")
    out = tmp_path / "out"
    cases = [("up", lambda link: link.symlink_to(".."), "symbolic link loop"),
             ("self", lambda link: link.symlink_to("self"), "symbolic link loop")]
    for name, make, message in cases:
        link = music / "album" / name
        make(link)
        done = subprocess.run([sys.executable, "-m", "orvolimiter.batch", "-o", str(out), str(music)],
                              capture_output=True, text=True)
        link.unlink()
        assert done.returncode == 2, (name, done.stderr)
        lines = done.stderr.strip().splitlines()
        assert len(lines) == 1 and message in lines[0] and name in lines[0], (name, done.stderr)
        assert "Traceback" not in done.stderr
    assert not out.exists()


def test_what_a_folder_passes_over_is_warned_not_hidden(tmp_path):
    music = tmp_path / "music"
    music.mkdir()
    (music / "dangling.wav").symlink_to("nowhere.wav")
    (music / "song.m4a").write_bytes(b"not read")
    from orvolimiter.batch import UsageError, collect
    notes = []
    with pytest.raises(UsageError, match="holds no audio files"):
        collect([str(music)], str(tmp_path / "out"), notes)
    assert any("dangling.wav" in note for note in notes), notes
    assert any("song.m4a" in note and "ffmpeg" in note for note in notes), notes


@pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")
def test_scheduler_option_sends_the_work_to_a_running_cluster(tmp_path, orvolimit):
    from distributed import LocalCluster

    files = {}
    for i in range(4):
        files[pathlib.Path(f"take{i}.wav")] = tmp_path / "in" / f"take{i}.wav"
        files[pathlib.Path(f"take{i}.wav")].parent.mkdir(exist_ok=True)
        write_wav(files[pathlib.Path(f"take{i}.wav")], make_signal(5000 + 100 * i, "int16", seed=i), 44100, "int16")
    out = tmp_path / "out"
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster:
        code, err = finish(subprocess.Popen(
            [sys.executable, "-m", "orvolimiter.batch", "--scheduler", cluster.scheduler_address, "-o", str(out),
             str(tmp_path / "in")], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        assert code == 0, err
        # The cluster is not the run's: it is still there afterwards.
        assert len(cluster.scheduler_info["workers"]) == 1
    assert [line["status"] for line in report_lines(out / "orvolimiter-batch.jsonl")] == ["ok"] * 4
    check_outputs(orvolimit, files, out, tmp_path)


def test_a_nul_in_a_batch_path_is_refused(tmp_path):
    from orvolimiter._orvolimiter import plan_batch
    from orvolimiter.batch import UsageError, collect

    write_wav(tmp_path / "in.wav", make_signal(100, "int16"), 44100, "int16")
    for inputs, output_dir, argument in [
        ([str(tmp_path / "in\0.wav")], str(tmp_path / "out"), "each input"),
        ([os.fsencode(tmp_path / "in.wav") + b"\0x"], str(tmp_path / "out"), "each input"),
        ([str(tmp_path / "in.wav")], str(tmp_path / "out\0"), "output_dir"),
    ]:
        with pytest.raises(ValueError, match=f"{argument}: embedded null byte"):
            plan_batch(inputs, output_dir)
        with pytest.raises(UsageError, match="null byte"):
            collect(inputs, output_dir)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.wav"]


def test_a_run_that_cannot_start_says_so_in_one_line_and_writes_nothing(tmp_path):
    write_wav(tmp_path / "in.wav", make_signal(100, "int16"), 44100, "int16")
    (tmp_path / "latin1.jsonl").write_bytes(b'{"output": "caf\xe9.wav"}\n')
    (tmp_path / "a-folder.jsonl").mkdir()
    # Bound and never listening: a connection to it is refused at once, on any machine.
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    refused = f"tcp://127.0.0.1:{closed.getsockname()[1]}"
    cases = [
        (["--scheduler", "nonsense"], 1, "--scheduler nonsense: "),
        (["--scheduler", "foo://host:1"], 1, "--scheduler foo://host:1: "),
        (["--scheduler", refused], 2, f"cannot reach the scheduler at {refused}"),
        (["--resume", "--report", tmp_path / "latin1.jsonl"], 2, "latin1.jsonl: not a report"),
        (["--resume", "--report", tmp_path / "a-folder.jsonl"], 2, "a-folder.jsonl: Is a directory"),
        (["--report", tmp_path / "a-folder.jsonl"], 2, "a-folder.jsonl: Is a directory"),
        (["--report", tmp_path / "missing" / "report.jsonl"], 2, "report.jsonl: No such file or directory"),
    ]
    try:
        # All at once, each with an output folder of its own: most of the time is Python and Dask starting.
        runs = [subprocess.Popen([sys.executable, "-m", "orvolimiter.batch", "-j", "1", *map(str, args), "-o",
                                  str(tmp_path / f"out{i}"), str(tmp_path / "in.wav")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=dict(os.environ, DASK_DISTRIBUTED__COMM__TIMEOUTS__CONNECT="2s"))
                for i, (args, _, _) in enumerate(cases)]
        for i, ((args, status, message), run) in enumerate(zip(cases, runs)):
            code, err = finish(run)
            errors = [line for line in err.splitlines() if line.startswith("orvolimiter.batch: error: ")]
            assert (code, len(errors)) == (status, 1), (args, err)
            assert message in errors[0] and "Traceback" not in err, (args, err)
            assert not (tmp_path / f"out{i}").exists(), args
    finally:
        closed.close()

def test_resume_redoes_the_files_whose_options_changed(tmp_path, orvolimit):
    files = {}
    for i in range(2):
        files[pathlib.Path(f"take{i}.wav")] = tmp_path / "in" / f"take{i}.wav"
        files[pathlib.Path(f"take{i}.wav")].parent.mkdir(exist_ok=True)
        write_wav(files[pathlib.Path(f"take{i}.wav")], make_signal(4000 + 100 * i, "int16", seed=i), 44100, "int16")
    out = tmp_path / "out"
    report = out / "orvolimiter-batch.jsonl"
    # Each run from where the one before left the outputs and the report; each option changes alone once. (That
    # unchanged options skip is the interrupted-run test's.)
    for flags, status in [
        ([], "ok"),
        (["--resume", "--raw"], "ok"),
        (["--resume", "--raw", "--bypass"], "ok"),
        (["--resume", "--bypass", "--raw", "--path", "float"], "ok"),
    ]:
        before = len(report_lines(report))
        code, err = finish(start_batch("-j", "1", *flags, "-o", out, tmp_path / "in"))
        assert code == 0, (flags, err)
        assert [line["status"] for line in report_lines(report)[before:]] == [status] * 2, flags
        refs = tmp_path / "refs"
        refs.mkdir(exist_ok=True)
        for relative, source in files.items():
            done = subprocess.run([str(orvolimit), "-q", "-f", *[f for f in flags if f != "--resume"], str(source),
                                   str(refs / relative.name)], capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            assert (without_peak_time((out / relative).read_bytes())
                    == without_peak_time((refs / relative.name).read_bytes())), (flags, relative)
