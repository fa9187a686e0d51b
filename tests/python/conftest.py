"""Fixtures shared by the module's tests, which live in one folder per area
(core/, ...). Test files keep distinct names across the folders: pytest
imports each by its base name."""
import os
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
