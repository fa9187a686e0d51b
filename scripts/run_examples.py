"""Runs the Python examples of Markdown pages and the example scripts against
the _tervanecpp this interpreter imports, each in a fresh interpreter, and
prints each one's time. Exits with 1 when any fails, after running them all.

    python run_examples.py [--timeout SECONDS] PAGE.md ... SCRIPT.py ...

A page's ```python blocks run in order, each as its own process, all in one
empty folder of the page's, so a block may read what an earlier one left
there (README.md's storage example writes a table in one block and reads it in
the next). A block that is not meant to run (a fragment, an outline of a
call) is fenced with the word no-run after the language:

    ```python no-run

Blocks fenced any other way (```script, ```result, ...) are not Python and do
not run. A script runs as `python SCRIPT.py` from an empty folder of its own.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FENCE = re.compile(r"^```python([^\n]*)\n(.*?)^```[ \t]*$", re.S | re.M)


def page_blocks(path):
    """(line, code) of each block of a page that is meant to run, in order."""
    text = Path(path).read_text(encoding="utf-8")
    out = []
    for m in FENCE.finditer(text):
        if "no-run" in m.group(1).split():
            continue
        out.append((text.count("\n", 0, m.start()) + 1, m.group(2)))
    return out


def run(label, argv, cwd, timeout):
    start = time.monotonic()
    try:
        done = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        failed = done.returncode != 0
        detail = f"exit code {done.returncode}\n{done.stdout}{done.stderr}"
    except subprocess.TimeoutExpired as e:
        failed = True
        detail = f"timed out after {timeout} s\n{e.stdout or ''}{e.stderr or ''}"
    print(f"{'FAIL' if failed else 'ok  '} {time.monotonic() - start:6.1f} s  {label}", flush=True)
    if failed:
        print("    " + detail.rstrip().replace("\n", "\n    "), flush=True)
    return not failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--timeout", type=float, default=300, help="seconds one block or script may take")
    parser.add_argument("files", nargs="+", help="Markdown pages (.md) and Python scripts (.py)")
    args = parser.parse_args()

    import _tervanecpp

    print(f"module: {_tervanecpp.__file__}", flush=True)
    failures = 0
    with tempfile.TemporaryDirectory(prefix="tervane-examples-") as scratch:
        for n, name in enumerate(args.files):
            path = Path(name).resolve()
            cwd = Path(scratch) / f"{n}-{path.stem}"
            cwd.mkdir()
            if path.suffix == ".md":
                blocks = page_blocks(path)
                if not blocks:
                    print(f"     {name}: no python blocks", flush=True)
                for line, code in blocks:
                    failures += not run(f"{name}:{line}", [sys.executable, "-c", code], cwd, args.timeout)
            else:
                failures += not run(name, [sys.executable, str(path)], cwd, args.timeout)
    if failures:
        print(f"{failures} failed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
