"""The launcher opens the UI's URL scheme through cmd and always ends with status 0."""
import os
import subprocess
import time

from conftest import LAUNCHER


def wait_for(path, seconds=5.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if path.exists() and path.read_text().endswith("\n"):
            return path.read_text()
        time.sleep(0.02)
    return None


def test_runs_cmd_with_the_four_arguments_and_ignores_its_own(tool_env):
    env, record, _ = tool_env
    done = subprocess.run([str(LAUNCHER), "--ignored", "x"], env=env, capture_output=True,
                          text=True, timeout=10)
    assert done.returncode == 0
    assert done.stdout == "" and done.stderr == ""
    assert wait_for(record) == "cmd\t/c\tstart\t/b\tmarovendi://\n"


def test_missing_cmd_still_ends_with_status_0(tmp_path):
    env = dict(os.environ)
    env["PATH"] = str(tmp_path)  # nothing named cmd here
    done = subprocess.run([str(LAUNCHER)], env=env, capture_output=True, text=True, timeout=10)
    assert done.returncode == 0
    assert done.stdout == "" and done.stderr == ""
