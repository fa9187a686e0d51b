"""Fixtures shared by the module's tests, which live in one folder per area
(core/, ...). Test files keep distinct names across the folders: pytest
imports each by its base name."""
import os
import re
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter that imports the module from the
    same place; returns the completed process (stdout and stderr as text)."""

    def run(script):
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script)],
            capture_output=True,
            text=True,
            env=dict(os.environ),
            timeout=120,
        )

    return run


README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


@pytest.fixture
def readme_code():
    """The ```python blocks of one README section (from its "## " heading to
    the next), in order, those fenced ```python no-run too."""

    def blocks(heading):
        with open(README, encoding="utf-8") as f:
            text = f.read()
        start = text.index("\n## " + heading + "\n")
        end = text.find("\n## ", start + 1)
        section = text[start:end if end >= 0 else len(text)]
        parts = re.split(r"```python(?: no-run)?\n", section)[1:]
        return [part.split("\n```", 1)[0] + "\n" for part in parts]

    return blocks
