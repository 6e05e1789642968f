"""Shared fixtures for the end-to-end tests: they run the real programs from the build tree."""
import os
import pathlib
import shutil
import stat

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("MARO_BUILD_DIR", ROOT / "build" / "dev"))

ENGINE = BUILD / "src" / "engine"
MAROCTL = BUILD / "src" / "maroctl"
LAUNCHER = BUILD / "src" / "launcher"
RECORDER_DLL = BUILD / "tests" / "doubles" / "recorder" / "proxy.dll"
STANDIN_DLL = BUILD / "lab" / "filter" / "proxy.dll"

# One line of the engine's log: time, level, logger name with the statement's location, message.
LOG_LINE = (r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,6})? "
            r"\[(PANIC|FATAL|ERROR|WARNI|INFO |DEBUG|TRACE)\] \(([^\[\)]*)(\[[^\]]+:\d+\])?\): .*$")


def require_e2e_or_skip(reason):
    """Skips a test the machine cannot run, unless CI demands that every end-to-end test runs."""
    if os.environ.get("REQUIRE_E2E") == "1":
        pytest.fail(f"end-to-end test required but cannot run: {reason}")
    pytest.skip(reason)


@pytest.fixture(scope="session", autouse=True)
def built_programs():
    missing = [p for p in (ENGINE, MAROCTL, LAUNCHER, RECORDER_DLL, STANDIN_DLL)
               if not p.exists()]
    if missing:
        pytest.fail(f"build the project first (scripts/build dev); missing: {missing}")


def write_recording_tool(directory, name, record):
    """A program on PATH that appends its arguments (tab-separated) to record and succeeds."""
    path = pathlib.Path(directory) / name
    path.write_text("#!/bin/sh\n"
                    f"{{ printf '%s' '{name}'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; echo; }}"
                    f" >> '{record}'\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


@pytest.fixture
def engine_dir(tmp_path):
    """A directory holding the engine and the recording filter library, as an installation."""
    install = tmp_path / "install"
    install.mkdir()
    shutil.copy2(ENGINE, install / "engine")
    shutil.copy2(RECORDER_DLL, install / "proxy.dll")
    return install


@pytest.fixture
def tool_env(tmp_path):
    """Environment with recording Windows tools first on PATH, plus the filter's record file."""
    tools = tmp_path / "tools"
    tools.mkdir()
    record = tmp_path / "tools.log"
    for name in ("sc", "cmd"):
        write_recording_tool(tools, name, record)
    env = dict(os.environ)
    env["PATH"] = f"{tools}:{env.get('PATH', '/usr/bin:/bin')}"
    env["MARO_FILTER_RECORD"] = str(tmp_path / "filter.log")
    # The engine reads or makes its device identity at start-up: in a registry of the test's own.
    env["MAROVENDI_REGISTRY_ROOT"] = str(tmp_path / "registry")
    return env, record, tmp_path / "filter.log"
