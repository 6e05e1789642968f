"""The Windows engine (the x64 build of the same code) started under wine64 as the UI starts it:
`engine.exe VIEWPORT ENGINEPORT LOCALTOKEN` in a directory of its own beside the recording
filter library. It makes its identity in the registry's 32-bit view, writes proxy.log beside
itself, posts "/enginestart" to a lab UI on the Linux side, answers maroctl (Linux build) on its
control port, finds no adapter (no wintun.dll, no TAP driver: "/driver" is posted) and ends with
status 0.

With no adapter the engine ends by itself once its driver error is told to the UI. The lab UI
holds its answers for a few seconds, so the engine is still up for "alive" and "quit" after
"/driver" has been posted; it then ends when the held answer comes."""
import contextlib
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

from conftest import LOG_LINE, MAROCTL, ROOT, require_e2e_or_skip

WIN_BUILD = pathlib.Path(os.environ.get("MARO_WIN64_BUILD_DIR", ROOT / "build" / "win64"))
WIN_ENGINE = WIN_BUILD / "src" / "engine.exe"
WIN_RECORDER_DLL = WIN_BUILD / "tests" / "doubles" / "recorder" / "proxy.dll"
WINE = ROOT / "scripts" / "wine"
IDENTITY_KEY = r"HKLM\SOFTWARE\sdp"
UI_HOLD_SECONDS = 4


def wine(*args, timeout=60, **kwargs):
    return subprocess.run([str(WINE), *args], capture_output=True, text=True, timeout=timeout,
                          **kwargs)


def reg_query(view):
    """The identity key's values in one registry view ({} when the key is missing)."""
    done = wine("reg", "query", IDENTITY_KEY, f"/reg:{view}")
    values = {}
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


def windows_path(path):
    """A Linux path as the Windows programs under Wine see it (drive Z: is the root)."""
    return "Z:" + str(path).replace("/", "\\")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.1)


def posts(record):
    if not record.exists():
        return []
    return [json.loads(line) for line in record.read_text().splitlines() if line.strip()]


@pytest.fixture(scope="module")
def windows_build():
    missing = [p for p in (WIN_ENGINE, WIN_RECORDER_DLL) if not p.exists()]
    if missing:
        require_e2e_or_skip(f"the Windows x64 build is missing {missing} "
                            "(cmake --preset win64 && cmake --build build/win64)")
    if not (os.path.exists("/usr/lib/wine/wine64") or shutil.which("wine64")):
        require_e2e_or_skip("wine64 is not installed (scripts/setup installs it)")


@contextlib.contextmanager
def holding_lab_ui(directory, hold_seconds, tag="wine"):
    """The lab UI on 127.0.0.1, holding its answers to "/driver" for hold_seconds (the engine
    without an adapter stays up while it waits for that answer): (port, token, record)."""
    token = f"{tag}-{os.getpid()}-{time.monotonic_ns()}"
    record = directory / "ui.jsonl"
    out = directory / "ui.out"
    with open(out, "w") as sink:
        proc = subprocess.Popen([sys.executable, "-m", "lab.peers.ui", "--listen", "127.0.0.1:0",
                                 "--token", token, "--record", str(record),
                                 "--stall", str(hold_seconds), "--stall-path", "/driver",
                                 "--lifetime", "120"],
                                cwd=ROOT, stdout=sink, stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: " ready" in out.read_text() or proc.poll() is not None, 15,
                   "the lab UI did not start")
        port = int(re.search(r"service=ui address=127\.0\.0\.1:(\d+)", out.read_text()).group(1))
        yield port, token, record
    finally:
        proc.terminate()
        proc.wait(10)


@pytest.fixture
def lab_ui(tmp_path):
    with holding_lab_ui(tmp_path, UI_HOLD_SECONDS) as ui:
        yield ui


def test_windows_engine_starts_under_wine_and_quits_with_status_0(windows_build, lab_ui, tmp_path):
    ui_port, token, ui_record = lab_ui
    install = tmp_path / "install"
    install.mkdir()
    shutil.copy2(WIN_ENGINE, install / "engine.exe")
    shutil.copy2(WIN_RECORDER_DLL, install / "proxy.dll")
    filter_record = tmp_path / "filter.log"
    # A fresh identity: the key (32-bit view) is made by this start.
    wine("reg", "delete", IDENTITY_KEY, "/reg:32", "/f")
    assert reg_query(32) == {}

    engine_port = free_port()
    env = dict(os.environ, MARO_FILTER_RECORD=windows_path(filter_record))
    started = time.monotonic()
    engine = subprocess.Popen([str(WINE), str(install / "engine.exe"), str(ui_port),
                               str(engine_port), token], cwd=install, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    ctl = [str(MAROCTL), "--port", str(engine_port), "--token", token, "--timeout", "5"]
    try:
        wait_until(lambda: any(p["path"] == "/driver" for p in posts(ui_record))
                   or engine.poll() is not None, 60, "the engine posted no /driver")
        startup = {p["path"]: p for p in posts(ui_record)}
        assert startup["/enginestart"]["result"] == "accepted", startup
        assert startup["/enginestart"]["body"]["action"] == "starthttp"
        assert startup["/driver"]["result"] == "accepted", startup
        assert startup["/driver"]["body"]["error"] == 203

        # Still up: the driver error's post waits for the UI's answer.
        alive = subprocess.run([*ctl, "alive"], capture_output=True, text=True, timeout=15)
        assert alive.returncode == 0, (alive.stdout, alive.stderr)
        quit_ = subprocess.run([*ctl, "quit"], capture_output=True, text=True, timeout=15)
        # The engine closes every connection as it quits, the asking one included.
        assert quit_.returncode in (0, 3), (quit_.stdout, quit_.stderr)
        output, _ = engine.communicate(timeout=30)
    finally:
        if engine.poll() is None:
            engine.kill()
            engine.wait(10)
    assert engine.returncode == 0, output
    seconds = time.monotonic() - started

    log = (install / "proxy.log").read_text(errors="replace").splitlines()
    assert log, "proxy.log is empty"
    assert all(re.match(LOG_LINE, line) for line in log), log
    text = "\n".join(log)
    assert f"engine starting in {windows_path(install)}" in text
    assert "proxy.dll loaded" in text
    assert "Unable to load library wintun.dll" in text
    assert token not in text, "the local token reached the log"

    identity = reg_query(32)
    assert re.fullmatch(r"[0-9a-f]{32}", identity.get("device_id", "")), identity
    assert re.fullmatch(r"[0-9a-f]{32}", identity.get("client_secret", "")), identity
    assert identity["client_secret"] not in text, "the client secret reached the log"
    assert reg_query(64) == {}, "the identity belongs in the 32-bit view only"

    # The filter library was loaded from beside the exe and asked for its firewall rules.
    calls = filter_record.read_text().splitlines() if filter_record.exists() else []
    assert calls[:1] == ["WriteFireWall\t0"], calls
    assert seconds < 60
