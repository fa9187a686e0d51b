"""The README's storage example, run as its two scripts in two processes from
one folder: the second sees what the first stored."""
import os
import subprocess
import sys


def test_the_readme_storage_example_runs_in_two_processes(readme_code, tmp_path):
    create, query = readme_code("Storage")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    outputs = []
    for script in (create, query):
        out = subprocess.run([sys.executable, "-W", "error::UserWarning", "-c", script], cwd=tmp_path,
                             capture_output=True, text=True, env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        outputs.append(out.stdout)
    assert os.path.isdir(tmp_path / "quant_home" / "storage")
    lines = outputs[1].splitlines()
    assert lines[0].split() == ["sym", "qty", "price"]
    assert lines[1].split() == ["0", "AAPL", "400", "185.40"]
    assert lines[2].split() == ["1", "MSFT", "600", "371.15"]
    assert lines[3].split() == ["sym", "time", "price", "qty"]
    assert lines[4].split() == ["0", "MSFT", "2024-01-02", "09:30:00", "370.9", "200"]
    assert lines[5].split() == ["1", "MSFT", "2024-01-02", "09:31:00", "371.4", "400"]
    assert len(lines) == 6
