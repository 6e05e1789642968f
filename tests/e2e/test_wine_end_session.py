"""The Windows engine under wine64 at a log-off or shut-down: end_session_sender.exe plays the
system's part and sends WM_QUERYENDSESSION and WM_ENDSESSION to the engine's hidden window. A
cancelled end leaves the engine running; an end runs the same orderly stop as "quit", and the
engine ends by itself with status 0.

The engine is started as in test_wine_engine.py (no adapter, so it stays up only while the lab
UI holds its answer to "/driver"); the hold is long here, so the end comes well within it."""
import os
import re
import shutil
import subprocess
import time

import pytest

from conftest import LOG_LINE, MAROCTL, require_e2e_or_skip
from test_wine_engine import (WIN_BUILD, WIN_ENGINE, WIN_RECORDER_DLL, WINE, free_port,
                              holding_lab_ui, posts, wait_until, windows_build, windows_path)

SENDER = WIN_BUILD / "tests" / "end_session_sender.exe"
UI_HOLD_SECONDS = 40
END_LINE = "the system asks the engine to end (WM_ENDSESSION ({kind})): ending as on quit"


@pytest.fixture
def holding_ui(tmp_path):
    with holding_lab_ui(tmp_path, UI_HOLD_SECONDS, tag="wine-end") as ui:
        yield ui


def send(kind):
    done = subprocess.run([str(WINE), str(SENDER), kind], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return done.stdout


@pytest.mark.parametrize("kind,name", [("shutdown", "shut-down"), ("logoff", "log-off")])
def test_windows_engine_ends_in_order_at_the_sessions_end(windows_build, holding_ui, tmp_path,
                                                          kind, name):
    if not SENDER.exists():
        require_e2e_or_skip(f"{SENDER} is missing (cmake --build build/win64 "
                            "--target end_session_sender)")
    ui_port, token, ui_record = holding_ui
    install = tmp_path / "install"
    install.mkdir()
    shutil.copy2(WIN_ENGINE, install / "engine.exe")
    shutil.copy2(WIN_RECORDER_DLL, install / "proxy.dll")
    engine_port = free_port()
    env = dict(os.environ, MARO_FILTER_RECORD=windows_path(tmp_path / "filter.log"))
    engine = subprocess.Popen([str(WINE), str(install / "engine.exe"), str(ui_port),
                               str(engine_port), token], cwd=install, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ctl = [str(MAROCTL), "--port", str(engine_port), "--token", token, "--timeout", "5"]
    try:
        wait_until(lambda: any(p["path"] == "/driver" for p in posts(ui_record))
                   or engine.poll() is not None, 60, "the engine posted no /driver")
        assert engine.poll() is None, engine.communicate(timeout=10)[0]

        # The end was cancelled: the window answers, nothing stops.
        assert "query=1" in send("cancel")
        time.sleep(1)
        alive = subprocess.run([*ctl, "alive"], capture_output=True, text=True, timeout=15)
        assert alive.returncode == 0, (alive.stdout, alive.stderr)
        assert engine.poll() is None

        ended_at = time.monotonic()
        assert "query=1" in send(kind)
        output, _ = engine.communicate(timeout=30)
        took = time.monotonic() - ended_at
    finally:
        if engine.poll() is None:
            engine.kill()
            engine.wait(10)
    assert engine.returncode == 0, output
    # Ended by the stop, not by the UI's held answer.
    assert took < UI_HOLD_SECONDS - 10, took

    log = (install / "proxy.log").read_text(errors="replace").splitlines()
    assert all(re.match(LOG_LINE, line) for line in log), log
    text = "\n".join(log)
    assert "end-session window" not in text, "the engine made no window:\n" + text
    assert text.count("the system asks the engine to end") == 1, text
    assert END_LINE.format(kind=name) in text, text
