"""The README's remote node example: a node set up by its three steps, then its
Python block run against it in a fresh interpreter."""
import os
import subprocess
import sys

from test_remote import NodeProcess, run_user_command

# Run after the block's `del conn`: with one connection allowed, a new login
# gets in only once the node has seen the first connection close.
RECONNECT = """
import time
end = time.monotonic() + 60  # a bound on a hang
while True:
    try:
        again = tv.RemoteConnectionImpl.connect("127.0.0.1", PORT, "analyst", "analyst-password")
        break
    except RuntimeError as e:
        assert "serves at most 1 connections" in str(e), e
        assert time.monotonic() < end, "the deleted connection kept its place"
        time.sleep(0.1)
print(again.sql("1 + 1"))
del again
"""


def test_the_readme_remote_example_runs_against_a_node_set_up_as_it_says(readme_code, tmp_path):
    home = tmp_path / "node_home"
    password_file = tmp_path / "admin.pw"
    password_file.write_text("admin-password\n")
    first = NodeProcess(home, "--password-file", str(password_file), password_in_env=False)
    assert first.stop() == 0
    added = run_user_command(home, "add", "analyst", password="analyst-password\n")
    assert (added.returncode, added.stdout) == (0, "added the user analyst\n"), added.stderr

    node = NodeProcess(home, "--statement-timeout", "600", "--max-connections", "1", password_in_env=False)
    try:
        (block,) = readme_code("Remote nodes")
        assert block.count("8848") == 1 and block.endswith("tv.tv_uninit()\n")
        script = block.replace("8848", str(node.port))
        script = script[:-len("tv.tv_uninit()\n")] + RECONNECT.replace("PORT", str(node.port)) + "tv.tv_uninit()\n"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        env.pop("TERVANE_REMOTE_TIMEOUT", None)
        out = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                             env=env, timeout=120)
        assert out.returncode == 0, out.stderr
        # The values the block's comments give, then the second connection's.
        assert out.stdout.splitlines() == ["10.766666666666666", "42", "[10.5,11,10.8]", "2"]
    finally:
        assert node.stop() == 0
