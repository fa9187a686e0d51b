"""Every `python` block of docs/python.md runs as it stands: each in a fresh
interpreter, in an empty folder, importing the module from where the tests
import it. A block whose first line is `# needs: PROGRAM` runs only where
that program is found (beside the build's module, or on PATH)."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _tervanecpp as tv

ROOT = Path(__file__).resolve().parents[3]
PAGE = ROOT / "docs" / "python.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def blocks():
    text = PAGE.read_text(encoding="utf-8")
    out = []
    for m in BLOCK.finditer(text):
        heading = re.findall(r"^## (.+)$", text[:m.start()], re.M)
        out.append(pytest.param(m.group(1), id=(heading[-1] if heading else "top").replace(" ", "_")))
    return out


def program_path():
    """PATH with the build's programs first (the node is built into bin/ beside python/)."""
    built = Path(tv.__file__).resolve().parent.parent / "bin"
    return os.pathsep.join([str(built), os.environ.get("PATH", "")])


def test_the_page_has_a_block_per_task():
    assert len(blocks()) >= 10


@pytest.mark.parametrize("code", blocks())
def test_block_runs(code, tmp_path):
    env = dict(os.environ, PATH=program_path())
    env["PYTHONPATH"] = os.pathsep.join([str(Path(tv.__file__).parent), env.get("PYTHONPATH", "")])
    needs = re.match(r"# needs: (\S+)", code)
    if needs and not shutil.which(needs.group(1), path=env["PATH"]):
        pytest.skip(needs.group(1) + " is not built")
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
