"""Fuzzes the module's converters of Python, NumPy and pandas values.

    python3 fuzz_convert.py SECONDS WORK_DIR SEED_DIR [--avoid-known-faults]
    python3 fuzz_convert.py --replay FILE...

A case is a recipe (JSON): a value tree (scalars of every kind, nested
containers, NumPy arrays of every dtype and layout, pandas Series and
DataFrames of NumPy, extension and Arrow dtypes) and a call: convert_scalar,
convert_vector, convert_matrix, convert_set, convert_dictionary,
convert_table, Table.from_pandas, _size or fast_convert, with a type request
or none. Recipes build the same objects anywhere, so a finding replays from
its file.

A case passes when the call returns or raises one of the module's own
exception classes (or TypeError, ValueError, OverflowError, as Python's own
protocols raise), and, where no type was requested for a value whose engine
type is plain, the result converts back to an equal value. A crash of the
interpreter (a signal), a hang, any other exception and a wrong round trip
are findings.

Cases run in batches in a child interpreter, so a crash shows which case
caused it; the case is then run alone to confirm. Findings are written to
WORK_DIR/finding-*.json with what happened; the run exits 1 when there was
one. Seeds (SEED_DIR/*.json) run first, then generated cases.

Faults known to be open (listed in KNOWN_FAULTS) keep their generators off
with --avoid-known-faults or FUZZ_AVOID_KNOWN_FAULTS=1. The recipes and
their generator are in convert_recipes.py, the rules in convert_cases.py.
"""
import json
import os
import random
import re
import subprocess
import sys
import time

from convert_cases import Finding, case_id, module, run_case
from convert_recipes import KNOWN_FAULTS, Gen, avoid_known_faults  # noqa: F401 (KNOWN_FAULTS: for the replay test)


# ---- the child interpreter ---------------------------------------------------------------

def worker(batch_file):
    """Runs the cases of a file (one JSON per line), reporting on stdout:
    "start I" before case I, "finding I TEXT" after a broken rule, and
    "outcome I TEXT" naming what the case gave (for keeping new ones)."""
    module()
    with open(batch_file) as f:
        cases = [json.loads(line) for line in f]
    out = sys.stdout
    for i, case in enumerate(cases):
        out.write("start %d\n" % i)
        out.flush()
        try:
            outcome = run_case(case)
            out.write("outcome %d %s\n" % (i, json.dumps(outcome)))
        except Finding as e:
            out.write("finding %d %s\n" % (i, json.dumps(str(e))))
        out.flush()
    out.write("done\n")
    out.flush()


def run_batch(cases, timeout, work_dir):
    """Runs cases in a child interpreter. Returns (findings, outcomes, death):
    findings and outcomes as {index: text}; death is None or (text, index,
    stderr) when the child died or hung at case `index`."""
    path = os.path.join(work_dir, "batch.jsonl")
    with open(path, "w") as f:
        for c in cases:
            f.write(json.dumps(c) + "\n")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", path],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    hung = False
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        hung = True
    findings, outcomes = {}, {}
    started = 0
    lines = out.splitlines()
    for line in lines:
        if line.startswith("start "):
            started = int(line.split()[1])
        elif line.startswith(("finding ", "outcome ")):
            word, i, text = line.split(" ", 2)
            (findings if word == "finding" else outcomes)[int(i)] = json.loads(text)
    if hung:
        return findings, outcomes, ("hang: no answer within %ds" % timeout, started, err)
    if proc.returncode != 0 or "done" not in lines:
        what = "signal %d" % -proc.returncode if proc.returncode < 0 else "exit %d" % proc.returncode
        return findings, outcomes, ("the interpreter died (%s)" % what, started, err)
    return findings, outcomes, None


def save_finding(work_dir, case, what, stderr):
    name = os.path.join(work_dir, "finding-%s.json" % case_id(case))
    with open(name, "w") as f:
        json.dump({"finding": what, "case": case, "stderr": stderr[-2000:]}, f, indent=1)
    return name


def load_seeds(seed_dir):
    cases = []
    if seed_dir and os.path.isdir(seed_dir):
        for name in sorted(os.listdir(seed_dir)):
            if name.endswith(".json"):
                with open(os.path.join(seed_dir, name)) as f:
                    entry = json.load(f)
                cases.append(entry.get("case", entry))
    return cases


def fuzz(seconds, work_dir, seed_dir, avoid):
    os.makedirs(os.path.join(work_dir, "corpus"), exist_ok=True)
    avoided = set(KNOWN_FAULTS) if avoid else set()
    seed = int(os.environ.get("FUZZ_SEED", str(int(time.time()))))
    gen = Gen(random.Random(seed), avoided)
    print("   seed %d%s" % (seed, ", avoiding known faults" if avoid else ""))
    deadline = time.monotonic() + seconds
    pending = load_seeds(seed_dir)
    findings = {}  # kind of finding -> file
    seen = set()  # outcomes already kept
    ran = 0

    def report(case, what, err):
        # One file per kind: numbers and quoted values differ between cases of one kind.
        key = what.split(":")[0] if what.startswith(("the interpreter", "hang")) else \
            re.sub(r"\[.*?\]|'.*?'|-?\d+", "_", what)[:60]
        if key not in findings:
            findings[key] = save_finding(work_dir, case, what, err)
            print("   finding: %s\n     %s" % (what[:300], findings[key]))

    while time.monotonic() < deadline:
        size = 400
        batch, pending = (pending[:size], pending[size:]) if pending else ([gen.case() for _ in range(size)], [])
        while batch:
            found, outcomes, death = run_batch(batch, 300, work_dir)
            for i, what in sorted(found.items()):
                report(batch[i], what, "")
            for i, outcome in outcomes.items():
                key = (batch[i]["op"], outcome)
                if key not in seen:
                    seen.add(key)
                    with open(os.path.join(work_dir, "corpus", case_id(batch[i]) + ".json"), "w") as f:
                        json.dump(batch[i], f)
            if death is None:
                ran += len(batch)
                break
            what, index, err = death
            case = batch[index]
            # A crash or hang is confirmed alone, so the file replays it.
            _, _, alone = run_batch([case], 60, work_dir)
            if alone is None:
                what += " (only after the cases before it in the batch)"
            else:
                err = alone[2]
            report(case, what, err)
            ran += index + 1
            batch = batch[index + 1:]
            if time.monotonic() >= deadline:
                break
    print("   %d cases, %d kinds of findings, %d outcomes" % (ran, len(findings), len(seen)))
    return 1 if findings else 0


def replay(paths):
    """Runs saved cases in this process (one by one), printing each; a
    folder stands for its *.json files."""
    module()
    rc = 0
    files = []
    for p in paths:
        files += sorted(os.path.join(p, n) for n in os.listdir(p) if n.endswith(".json")) if os.path.isdir(p) else [p]
    for p in files:
        with open(p) as f:
            entry = json.load(f)
        case = entry.get("case", entry)
        try:
            run_case(case)
            print("ok      %s" % p)
        except Finding as e:
            print("finding %s: %s" % (p, e))
            rc = 1
    return rc


def main(argv):
    if len(argv) >= 2 and argv[1] == "--worker":
        worker(argv[2])
        return 0
    if len(argv) >= 2 and argv[1] == "--replay":
        return replay(argv[2:])
    if len(argv) < 4:
        print(__doc__)
        return 2
    return fuzz(float(argv[1]), argv[2], argv[3], avoid_known_faults(argv))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
