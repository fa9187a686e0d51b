"""Replays the corpus of the converter fuzz driver
(tests/fuzz/python/fuzz_convert.py, corpus tests/fuzz/corpus/py_convert/).

Each seed runs in this process and must end in a result that reads back or
in one of the allowed errors, and a round-trip seed must come back equal.
Each fault reproducer of regressions/ runs in a fresh interpreter, so a
crash stops only that one; a reproducer marked "open" names a fault still
being fixed and is expected to fail until it is."""
import glob
import json
import os
import subprocess
import sys

import pytest

FUZZ = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "fuzz")
DRIVER = os.path.join(FUZZ, "python", "fuzz_convert.py")
CORPUS = os.path.join(FUZZ, "corpus", "py_convert")
SEEDS = sorted(glob.glob(os.path.join(CORPUS, "*.json")))
REGRESSIONS = sorted(glob.glob(os.path.join(CORPUS, "regressions", "*.json")))

sys.path.insert(0, os.path.dirname(DRIVER))
import fuzz_convert  # noqa: E402


def test_seeds_replay_without_findings():
    assert len(SEEDS) >= 50
    failures = []
    for path in SEEDS:
        with open(path) as f:
            case = json.load(f)
        try:
            fuzz_convert.run_case(case)
        except fuzz_convert.Finding as e:
            failures.append("%s: %s" % (os.path.basename(path), e))
    assert failures == []


@pytest.fixture(scope="module")
def replays():
    """One fresh interpreter per reproducer, all started at once."""
    procs = {path: subprocess.Popen([sys.executable, DRIVER, "--replay", path], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace", env=dict(os.environ))
             for path in REGRESSIONS}
    yield procs
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("path", REGRESSIONS, ids=os.path.basename)
def test_fault_reproducer_replays_cleanly(path, replays):
    with open(path) as f:
        entry = json.load(f)
    output, _ = replays[path].communicate(timeout=120)
    if replays[path].returncode != 0 and entry.get("open"):
        pytest.xfail("open fault (%s): %s" % (entry["open"], fuzz_convert.KNOWN_FAULTS[entry["open"]]))
    assert replays[path].returncode == 0, output[-2000:]
