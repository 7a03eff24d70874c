#!/usr/bin/env python3
"""Runs the command blocks of README.md and docs/*.md as a reader would type them.

Each page gets a fresh clone of the tree as it stands: the checkout seen through a private overlay (a mount
namespace of its own), so the page's commands run in the checkout's own path against its build folder, while
everything they write vanishes afterwards. HOME and TMPDIR are fresh folders too. Every ```sh block runs in
order in its own `bash -e -o pipefail`, with what the blocks before it exported (one terminal per page); the
first failing command fails the run.

A block the machine cannot run is marked on the page, right above its fence, so that skipping stays visible:
    <!-- docs-test: skip (the reason) -->
A block that installs into the system is marked `<!-- docs-test: install (the reason) -->`: in its place the
library is installed into a temporary prefix, whose bin/ leads PATH from there on in that page (before it, the
page has nothing installed); other pages get that prefix from the start.
A block preceded by `<!-- example: NAME -->` is written to NAME in the clone before any block runs, so later
blocks can compile it; a named ```c example is also compiled against the installed library and run.

The blocks read the reader's own audio files; the clone holds stand-ins under the names the pages use
(EXAMPLE_FILES)."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PAGES = ["README.md"] + sorted(os.path.join("docs", n) for n in os.listdir(os.path.join(ROOT, "docs"))
                               if n.endswith(".md"))

# The audio files the pages name, made from orvolimit's loud demo (48 kHz, 24-bit).
EXAMPLE_FILES = ["song.wav", "in.wav", "in.flac", "mix.wav", "mix.flac", "take.wav", "season1/01.wav",
                 "season1/02.flac", "music/a.wav", "music/b/c.flac", "episode.wav"]

FENCE = re.compile(r"^```(\S*)\s*$")
MARK = re.compile(r"^<!--\s*(docs-test|example):\s*(.*?)\s*-->\s*$")


class Block:
    def __init__(self, page, line, language, text, skip, example):
        self.page, self.line, self.language, self.text = page, line, language, text
        self.skip, self.example = skip, example

    def where(self):
        return f"{self.page}:{self.line}"


def parse(page):
    """The fenced blocks of one page with the marks right above each fence."""
    lines = open(os.path.join(ROOT, page), encoding="utf-8").read().split("\n")
    blocks, marks, i = [], [], 0
    while i < len(lines):
        mark = MARK.match(lines[i])
        fence = FENCE.match(lines[i])
        if mark:
            kind, value = mark.groups()
            if kind == "docs-test":
                reason = re.fullmatch(r"(skip|install) \((.+)\)", value)
                if not reason:
                    sys.exit(f"{page}:{i + 1}: unknown mark '{value}' (docs-test: skip (reason) or install (reason))")
                kind, value = reason.groups()
            marks.append((kind, value))
            i += 1
            continue
        if fence:
            start = i
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                i += 1
            if i == len(lines):
                sys.exit(f"{page}:{start + 1}: unclosed fence")
            skip = next((v for k, v in marks if k in ("skip", "install")), None)
            example = next((v for k, v in marks if k == "example"), None)
            block = Block(page, start + 1, fence.group(1), "\n".join(lines[start + 1:i]) + "\n", skip, example)
            block.installs = any(k == "install" for k, _ in marks)
            blocks.append(block)
            marks = []
        elif marks:
            sys.exit(f"{page}:{i}: a docs-test or example mark must stand right above a fence")
        i += 1
    return blocks


def top_level_and(text):
    """The first line of a script with `&&` outside parentheses and quotes, or None. bash -e passes over a failure
    on the left of such a list (a reader would see it stop), so a block that runs writes the commands apart."""
    depth, quote = 0, None
    for number, line in enumerate(text.replace("\\\n", " ").split("\n"), 1):
        for i, c in enumerate(line):
            if quote:
                quote = None if c == quote else quote
            elif c in "'\"":
                quote = c
            elif c == "#" and (i == 0 or line[i - 1].isspace()):
                break
            elif c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif c == "&" and line[i:i + 2] == "&&" and depth == 0:
                return number
    return None


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


def make_example_files(clone, orvolimit, env):
    demo = os.path.join(clone, ".docs-test-demo.wav")
    run([orvolimit, "-q", "--make-demo", demo], env=env)
    for name in EXAMPLE_FILES:
        path = os.path.join(clone, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if name.endswith(".wav"):
            shutil.copyfile(demo, path)
        else:
            run([orvolimit, "-q", "--bypass", "--no-meter", demo, path], env=env)
    os.remove(demo)


def run_page(page, prefix, scratch):
    """In the private overlay: the page's blocks in order. Returns the number of blocks run."""
    blocks = parse(page)
    upper, work, home, tmp = (os.path.join(scratch, n) for n in ("upper", "work", "home", "tmp"))
    for d in (upper, work, home, tmp):
        os.makedirs(d)
    try:
        run(["ip", "link", "set", "lo", "up"])  # loopback only: Dask's local cluster talks over it
        run(["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={ROOT},upperdir={upper},workdir={work}", ROOT])
    except subprocess.CalledProcessError as error:
        sys.exit(f"{page}: cannot make the clone ({error}); this needs root or unprivileged user namespaces")
    # A fresh machine's environment: the system's programs (Debian's python3, not one a user put first), the
    # install on PATH, nothing else inherited but the job limit the scripts honour.
    system_path = "/usr/sbin:/usr/bin:/sbin:/bin"
    env = dict(HOME=home, TMPDIR=tmp, LANG="C.UTF-8", PATH=f"{prefix}/bin:{system_path}",
               PKG_CONFIG_PATH=f"{prefix}/lib/pkgconfig")
    # A page that installs has nothing installed before that block; another page says what it needs in words.
    if any(b.installs for b in blocks):
        env.update(PATH=system_path, PKG_CONFIG_PATH="")
    if "ORVO_JOBS" in os.environ:
        env["ORVO_JOBS"] = os.environ["ORVO_JOBS"]
    make_example_files(ROOT, f"{prefix}/bin/orvolimit", env)
    for page_blocks in (parse(p) for p in PAGES):
        for b in page_blocks:
            if b.example:
                with open(os.path.join(ROOT, b.example), "w", encoding="utf-8") as f:
                    f.write(b.text)
    state = os.path.join(scratch, "exports")
    open(state, "w").close()
    ran = 0
    for b in blocks:
        if b.installs:
            print(f"  installed instead of {b.where()}: {b.skip}", flush=True)
            with open(state, "a", encoding="utf-8") as f:
                f.write(f"export PATH={prefix}/bin:$PATH PKG_CONFIG_PATH={prefix}/lib/pkgconfig\n")
            env.update(PATH=f"{prefix}/bin:{system_path}", PKG_CONFIG_PATH=f"{prefix}/lib/pkgconfig")
            continue
        if b.skip is not None:
            print(f"  skip {b.where()}: {b.skip}", flush=True)
            continue
        if b.language == "sh":
            print(f"  run  {b.where()}", flush=True)
            line = top_level_and(b.text)
            if line is not None:
                sys.exit(f"{b.where()}: line {line} of the block: bash -e would not stop where `a && b` fails in a: "
                         "write a and b on lines of their own")
            # One terminal per page: what a block exports holds in the blocks after it.
            script = f". {state}\nset -e -o pipefail -x\n{b.text}\n{{ set +x; }} 2>/dev/null\nexport -p >{state}\n"
            result = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                sys.exit(f"{b.where()}: the block failed with status {result.returncode} (the last command "
                         "traced above)")
            ran += 1
        elif b.language == "c" and b.example:
            print(f"  run  {b.where()}: {b.example} compiled against the installed library", flush=True)
            flags = subprocess.run(["pkg-config", "--cflags", "--libs", "OrvoLimiter"], env=env, check=True,
                                   capture_output=True, text=True).stdout.split()
            exe = os.path.join(tmp, "example")
            run(["cc", "-std=c11", "-Wall", "-Wextra", "-Werror", os.path.join(ROOT, b.example), *flags,
                 f"-Wl,-rpath,{prefix}/lib", "-o", exe], env=env)
            result = subprocess.run([exe], cwd=ROOT, env=env)
            if result.returncode != 0:
                sys.exit(f"{b.where()}: {b.example} exited with status {result.returncode}")
            ran += 1
        elif b.language == "c":
            sys.exit(f"{b.where()}: a C block needs <!-- example: NAME.c --> (or a skip mark) to be compiled")
        elif b.language in ("", "bash", "shell", "zsh", "shell-session"):
            sys.exit(f"{b.where()}: label commands ```sh (run) and illustrations ```console or ```text")
    return ran


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="the built tree")
    parser.add_argument("--page", help=argparse.SUPPRESS)  # one page, inside its mount namespace
    parser.add_argument("--prefix", help=argparse.SUPPRESS)
    parser.add_argument("--scratch", help=argparse.SUPPRESS)
    parser.add_argument("pages", nargs="*", help="only these pages (default: README.md and docs/*.md)")
    args = parser.parse_args()
    if args.page:
        print(f"{args.page}: {run_page(args.page, args.prefix, args.scratch)} blocks ran")
        return

    pages = args.pages or PAGES
    for p in pages:
        parse(p)  # marks checked before anything runs
    blocks = [b for p in pages for b in parse(p) if b.language == "sh" or (b.language == "c" and b.example)]
    marked = [b for b in blocks if b.skip is not None]
    installs = sum(b.installs for b in marked)
    with tempfile.TemporaryDirectory(prefix="orvo-docs-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        # The README's install step, into a prefix of the test's own.
        run(["cmake", "--install", args.build, "--prefix", prefix], stdout=subprocess.DEVNULL)
        # A private mount namespace per page, without a network (a fresh machine may have none: a block that
        # reaches out fails here); a user who is not root maps itself to root in a user namespace of its own.
        unshare = ["unshare", "--mount", "--propagation", "private", "--net"]
        if os.getuid() != 0:
            unshare.append("--map-root-user")
        for i, page in enumerate(pages):
            print(f"{page}:", flush=True)
            page_scratch = os.path.join(scratch, f"page{i}")
            result = subprocess.run([*unshare, sys.executable, os.path.abspath(__file__), "--page", page,
                                     "--prefix", prefix, "--scratch", page_scratch])
            if result.returncode != 0:
                sys.exit(f"{page}: failed")
            shutil.rmtree(page_scratch, ignore_errors=True)
    print(f"{len(pages)} pages: {len(blocks) - len(marked)} blocks ran, {len(marked) - installs} skipped as marked, "
          f"{installs} replaced by the install into a temporary prefix")


if __name__ == "__main__":
    main()
