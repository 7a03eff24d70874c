"""Limits a catalogue of sound files on a Dask cluster, one task per file.

    python3 -m orvolimiter.batch -o OUT music/                       # a local cluster on this machine
    python3 -m orvolimiter.batch --scheduler tcp://host:8786 -o OUT music/

Files are planned as `orvolimit -o DIR -r` plans them, and each goes through orvolimiter.limit_file, so
every output is exactly what orvolimit writes, through a temporary file renamed into place when complete. Results are appended to a JSON Lines report, one object
per file (the limit_file summary with "status": "ok", "skipped" or "failed"). A file that fails is reported
and the others go on. A worker that dies mid-task leaves no output behind; its task runs again elsewhere.
--resume skips a file only when the report says it was limited with the same options and both the input
(size, modification time, SHA-256) and the output (size, SHA-256) are still exactly as recorded.

Folders are walked as orvolimit -r walks them (links to folders followed, what is passed over said as a
warning); a folder that cannot be read or a symbolic link loop ends the run with one line and status 2.

Exit status: 0 every file limited or skipped, 1 bad command line (a malformed --scheduler address too), 2 one or
more files failed, or the run could not start (a folder that cannot be walked, the scheduler cannot be reached, the
--resume report cannot be read or is not UTF-8, the output folder or report cannot be written: nothing is written
then), 130 interrupted.
"""

from __future__ import annotations

import argparse
import glob
import hashlib
import json
import os
import signal
import stat
import sys
import warnings
from typing import Dict, Iterable, List, Optional, Tuple

REPORT_NAME = "orvolimiter-batch.jsonl"
# The options of limit_file a batch passes through; part of what --resume compares.
OPTION_NAMES = ("path", "raw", "bypass")


class UsageError(Exception):
    pass


def collect(paths: Iterable[str], output_dir: str, notes: Optional[List[str]] = None) -> List[Tuple[str, str]]:
    """(input, output) pairs, planned as `orvolimit -o DIR -r` plans them: a file goes to OUT/its name, a
    folder's audio files to OUT/their path below it; refused (UsageError) when two inputs would share an
    output, an output is an input, or an input is missing; OSError for a folder that cannot be read or a
    symbolic link loop. What the folders held that is passed over is appended to notes (else warned)."""
    from ._orvolimiter import plan_batch

    with warnings.catch_warnings(record=notes is not None) as caught:
        if notes is not None:
            warnings.simplefilter("always")
        try:
            pairs = plan_batch(list(paths), output_dir)
        except ValueError as e:
            raise UsageError(str(e)) from None
        finally:
            if notes is not None:
                notes.extend(str(w.message) for w in caught)
    # Absolute, so that workers elsewhere find the same files (on a shared file system).
    return [(os.path.abspath(source), os.path.abspath(target)) for source, target in pairs]


def _sha256(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def _regular_identity(path: str) -> Optional[dict]:
    """Size, modification time and content hash of a regular file; None for a pipe or device (never skipped)."""
    st = os.stat(path)
    if not stat.S_ISREG(st.st_mode):
        return None
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "sha256": _sha256(path)}


def _still_complete(previous: dict, options: dict) -> bool:
    check = previous.get("check") or {}
    if previous.get("status") not in ("ok", "skipped") or check.get("options") != options:
        return False
    try:
        recorded_in, recorded_out = check["input"], check["output"]
        if recorded_in is None or not os.path.isfile(previous["output"]):
            return False
        st_in, st_out = os.stat(previous["input"]), os.stat(previous["output"])
        if (st_in.st_size, st_in.st_mtime_ns) != (recorded_in["size"], recorded_in["mtime_ns"]):
            return False
        if st_out.st_size != recorded_out["size"]:
            return False
        return (_sha256(previous["input"]) == recorded_in["sha256"]
                and _sha256(previous["output"]) == recorded_out["sha256"])
    except (KeyError, TypeError, OSError):
        return False


def _remove_temporaries(output: str) -> None:
    """Removes what an earlier attempt at this output left when its worker died: the host's temporary files
    beside the output (an attempt that finished or failed removed its own). Names too long for a temporary of
    their own get an anonymous one, which cannot be told apart from another task's and is left alone."""
    folder, name = os.path.split(output)
    for leftover in glob.glob(os.path.join(glob.escape(folder), f".{glob.escape(name)}.orvolimit-??????")):
        try:
            os.unlink(leftover)
        except FileNotFoundError:
            pass


def existing_outputs(outputs: List[str]) -> List[str]:
    """The outputs that exist before the batch writes any, as the workers see them."""
    return [output for output in outputs if os.path.lexists(output)]


def limit_one(source: str, output: str, options: dict, replace: bool, previous: Optional[dict]) -> dict:
    """The task for one file, run on a worker. replace: whatever is at output may be replaced (--force, or it
    did not exist when the batch began, so it is an earlier attempt's: a task runs again when the worker that
    held its result died). Returns the file's report line; a file that cannot be limited is a "failed" line,
    not an exception (trying it again would fail the same way)."""
    from . import Error, limit_file

    if previous is not None and _still_complete(previous, options):
        return dict(previous, status="skipped")
    _remove_temporaries(output)
    try:
        os.makedirs(os.path.dirname(output) or ".", exist_ok=True)
        before = _regular_identity(source)
        # An output this batch wrote before (the report says so) may be replaced once it no longer checks out.
        ours = previous is not None and previous.get("status") in ("ok", "skipped")
        summary = limit_file(source, output, force=replace or ours, **options)
        after = _regular_identity(source)
    except Error as e:
        return {"status": "failed", "input": source, "output": output, "error": str(e)}
    except OSError as e:
        return {"status": "failed", "input": source, "output": output, "error": f"{e.filename or source}: "
                f"{e.strerror or e}"}
    if before is not None and after is not None and before != after:
        return {"status": "failed", "input": source, "output": output,
                "error": f"{source}: changed while it was being limited"}
    record = dict(summary, status="ok")
    record["check"] = {"options": options, "input": before,
                       "output": {"size": os.path.getsize(output), "sha256": _sha256(output)}}
    return record


def read_report(path: str) -> Dict[str, dict]:
    """The last complete record per output in an earlier report (a line cut short by a crash is ignored)."""
    records: Dict[str, dict] = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                try:
                    record = json.loads(line)
                except json.JSONDecodeError:
                    continue
                if isinstance(record, dict) and isinstance(record.get("output"), str):
                    records[record["output"]] = record
    except FileNotFoundError:
        pass
    return records


def run(pairs: List[Tuple[str, str]], client, options: dict, force: bool, resume: bool, retries: int,
        report_path: str, quiet: bool = False, previous: Optional[Dict[str, dict]] = None) -> Dict[str, int]:
    """Submits one task per pair and appends each result to the report as it arrives. previous: the report's
    records, when the caller has read them already."""
    from distributed import as_completed

    if previous is None:
        previous = read_report(report_path) if resume else {}
    existing = set(client.submit(existing_outputs, [output for _, output in pairs], pure=False).result())
    futures = {}
    for source, output in pairs:
        earlier = previous.get(output)
        if earlier is not None and earlier.get("input") != source:
            earlier = None
        replace = force or output not in existing
        future = client.submit(limit_one, source, output, options, replace, earlier, retries=retries, pure=False,
                               key=f"orvolimiter-{len(futures)}-{os.path.basename(source)}")
        futures[future] = (source, output)
    counts = {"ok": 0, "skipped": 0, "failed": 0}
    with open(report_path, "a", encoding="utf-8") as report:
        for future in as_completed(futures):
            source, output = futures[future]
            # A finished task's result can be lost with its worker before it is fetched: the task is then computed
            # again, and exception() waits for that and gives None.
            error = None if future.status == "finished" else future.exception()
            if error is None:
                record = future.result()
            else:
                record = {"status": "failed", "input": source, "output": output,
                          "error": f"{source}: {type(error).__name__}: {error}"}
            # Released at once, so that the result of a finished task is not computed again when its worker dies.
            future.release()
            counts[record["status"]] += 1
            report.write(json.dumps(record) + "\n")
            report.flush()
            if not quiet and record["status"] == "failed":
                print(f"orvolimiter.batch: error: {record['error']}", file=sys.stderr)
    return counts


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python3 -m orvolimiter.batch", description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 every file limited or skipped, 1 bad command line, 2 one or more files failed or "
               "the run could not start (nothing written then), 130 interrupted.")
    parser.add_argument("inputs", nargs="+", metavar="FILES_OR_DIRS",
                        help="sound files, and folders whose sound files (recursively) are limited")
    parser.add_argument("-o", "--output-dir", required=True, metavar="DIR",
                        help="where the outputs go: DIR/NAME for a file, DIR/PATH for a file found in a folder")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="a running Dask scheduler (tcp://host:8786) whose workers have orvolimiter installed "
                             "and see the same paths; default: a local cluster")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1, metavar="N",
                        help="worker processes of the local cluster (default: one per core)")
    parser.add_argument("--path", choices=["auto", "16", "24", "float"], default="auto",
                        help="library sample path, as orvolimit's --path")
    parser.add_argument("--raw", action="store_true", help="keep the limiter's 131-frame delay")
    parser.add_argument("--bypass", action="store_true", help="run the limiter bypassed")
    parser.add_argument("-f", "--force", action="store_true", help="replace existing outputs")
    parser.add_argument("--resume", action="store_true",
                        help="skip files whose output the report shows complete and unchanged; redo the rest")
    parser.add_argument("--retries", type=int, default=2, metavar="N",
                        help="times a task that raised is tried again (default 2)")
    parser.add_argument("--report", metavar="FILE", help=f"JSON Lines report to append to (default DIR/{REPORT_NAME})")
    parser.add_argument("-q", "--quiet", action="store_true", help="print only errors")

    def usage(message: str):
        parser.print_usage(sys.stderr)
        print(f"orvolimiter.batch: error: {message}", file=sys.stderr)
        sys.exit(1)

    parser.error = usage
    args = parser.parse_args(argv)
    if args.jobs < 1:
        usage("-j must be at least 1")
    if args.retries < 0:
        usage("--retries must be at least 0")
    notes: List[str] = []
    failure: Optional[Exception] = None
    try:
        pairs = collect(args.inputs, args.output_dir, notes)
    except (UsageError, OSError) as e:
        failure = e
    if not args.quiet:
        for note in notes:
            print(f"orvolimiter.batch: warning: {note}", file=sys.stderr)
    if isinstance(failure, UsageError):
        usage(str(failure))
    if failure is not None:
        print(f"orvolimiter.batch: error: {failure}", file=sys.stderr)
        return 2
    report_path = args.report or os.path.join(args.output_dir, REPORT_NAME)
    options = {"path": args.path, "raw": args.raw, "bypass": args.bypass}

    def cannot_start(message: str) -> int:
        print(f"orvolimiter.batch: error: {message}", file=sys.stderr)
        return 2

    # Everything that can stop the run before it starts is tried before anything is written.
    previous = None
    if args.resume:
        try:
            previous = read_report(report_path)
        except UnicodeDecodeError:
            return cannot_start(f"{report_path}: not a report (a report is JSON Lines in UTF-8)")
        except OSError as e:
            return cannot_start(f"{report_path}: {e.strerror or e}")

    from distributed import Client, LocalCluster

    # SIGTERM ends a run the way Ctrl-C does: the cluster is shut down, the report keeps what finished.
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    cluster = None
    client = None
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler)
            except ValueError as e:
                usage(f"--scheduler {args.scheduler}: {e}")
            except OSError as e:
                return cannot_start(f"cannot reach the scheduler at {args.scheduler}: {e}")
        else:
            cluster = LocalCluster(n_workers=args.jobs, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address=None)
            client = Client(cluster)
        created = not os.path.isdir(args.output_dir)
        try:
            os.makedirs(args.output_dir, exist_ok=True)
            with open(report_path, "a", encoding="utf-8"):
                pass
        except OSError as e:
            if created and os.path.isdir(args.output_dir):
                os.rmdir(args.output_dir)
            return cannot_start(f"{e.filename or report_path}: {e.strerror or e}")
        counts = run(pairs, client, options, args.force, args.resume, args.retries, report_path, args.quiet,
                     previous)
    except KeyboardInterrupt:
        print("orvolimiter.batch: interrupted; --resume goes on from the report", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
            # Dask may have left an abandoned second attempt running, ended now with its workers: what it was
            # writing goes too. (A remote cluster's workers outlive the run, so their files are theirs.)
            for _, output in pairs:
                _remove_temporaries(output)
    if not args.quiet:
        print(f"orvolimiter.batch: {len(pairs)} files: {counts['ok']} limited, {counts['skipped']} skipped, "
              f"{counts['failed']} failed (report: {report_path})", file=sys.stderr)
    return 2 if counts["failed"] else 0


if __name__ == "__main__":
    # The tasks must come from orvolimiter.batch, which workers import, not from this __main__.
    from orvolimiter.batch import main as batch_main

    sys.exit(batch_main())
