"""The engine's start-up, command line and log file, run as the UI runs it. An engine that
starts stays up until the UI says "quit": those runs happen in a network namespace of the test's
own (the engine's adapter and control port are the namespace's), and end with maroctl's quit."""
import os
import re
import subprocess
import time

import pytest

from conftest import LOG_LINE, MAROCTL
from netns import Netns

USAGE_HEADER = "Usage of "


def run(args, cwd, env, timeout=20):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def ns():
    with Netns(f"maro-start{os.getpid()}") as namespace:
        yield namespace


def control_port(ns, pid):
    """The engine's control server: its listening socket on 127.0.0.1 (the data plane's
    listener takes every address)."""
    for line in ns.run(["ss", "-Hltnp"], check=False).stdout.splitlines():
        local = line.split()[3]
        if f"pid={pid}," in line and local.startswith("127.0.0.1:"):
            return int(local.rsplit(":", 1)[1])
    return None


def run_until_quit(ns, args, cwd, env, token, timeout=15):
    """The engine started in ns as the UI starts it, asked to quit with maroctl as soon as its
    control server answers: (status, stdout, stderr), as run() gives them."""
    proc = ns.popen(args, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    text=True)
    try:
        ctl_env = {"PATH": env["PATH"], "MAROCTL_TOKEN": token}
        deadline = time.monotonic() + timeout
        # Ends when the engine has ended: by itself (the caller's checks tell) or on the quit,
        # whose answer the engine may cut off while it closes its connections.
        while proc.poll() is None:
            assert time.monotonic() < deadline, "the engine did not take the quit"
            port = control_port(ns, proc.pid)
            if port:
                ns.run([str(MAROCTL), "--port", str(port), "--timeout", "5", "quit"],
                       check=False, env=ctl_env)
            time.sleep(0.1)
        stdout, stderr = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return subprocess.CompletedProcess(args, proc.returncode, stdout, stderr)


def log_lines(install):
    return (install / "proxy.log").read_text().splitlines()


def test_help_prints_usage_and_touches_nothing(engine_dir, tool_env):
    env, tools_record, filter_record = tool_env
    for flag in ("-h", "-help", "--help"):
        done = run([str(engine_dir / "engine"), flag], engine_dir, env)
        assert done.returncode == 0, flag
        assert done.stderr.startswith(USAGE_HEADER)
        for option in ("-loglevel string", "-logpath string", "-proxy_server string",
                       "-proxy_type string", "-tun_name string"):
            assert option in done.stderr
    assert not (engine_dir / "proxy.log").exists()
    assert not tools_record.exists(), "the service must not be started before options are read"
    assert not filter_record.exists()


def test_bad_options_print_error_and_usage_with_status_2(engine_dir, tool_env):
    env, _, _ = tool_env
    for args, error in ((["-verbose", "5000", "5001", "T"], "flag provided but not defined: -verbose"),
                        (["-loglevel"], "flag needs an argument: -loglevel")):
        done = run([str(engine_dir / "engine"), *args], engine_dir, env)
        assert done.returncode == 2
        assert done.stderr.startswith(error + "\n" + USAGE_HEADER)
    assert not (engine_dir / "proxy.log").exists()


def test_missing_arguments_are_refused_before_anything_starts(engine_dir, tool_env):
    env, tools_record, _ = tool_env
    done = run([str(engine_dir / "engine"), "5000"], engine_dir, env)
    assert done.returncode == 2
    assert "ViewPort EnginePort LocalToken" in done.stderr
    assert not tools_record.exists()


def test_normal_start_logs_to_proxy_log_in_program_directory(engine_dir, tool_env, tmp_path, ns):
    env, tools_record, filter_record = tool_env
    (engine_dir / "proxy.log").write_text("earlier run\n")
    elsewhere = tmp_path / "cwd"
    elsewhere.mkdir()
    done = run_until_quit(ns, [str(engine_dir / "engine"), "5000", "5001", "SECRET-TOKEN"],
                          elsewhere, env, "SECRET-TOKEN")
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert not (elsewhere / "proxy.log").exists()

    lines = log_lines(engine_dir)
    assert lines[0] == "earlier run", "the log file is appended to"
    for line in lines[1:]:
        assert re.match(LOG_LINE, line), line
        assert "(default[" in line, line
        assert "SECRET-TOKEN" not in line
    # Start-up is logged at info until the level drops to error; afterwards only errors appear.
    levels = [re.match(LOG_LINE, line).group(2) for line in lines[1:]]
    assert "INFO " in levels
    last_info = max(i for i, level in enumerate(levels) if level == "INFO ")
    assert all(level == "ERROR" for level in levels[last_info + 1:])
    assert any("UI port 5000, engine port 5001" in line for line in lines)
    assert any("entry.cpp:" in line for line in lines)

    # Nothing but the service start: the quit's proxy stop had no routes to remove.
    assert tools_record.read_text() == "sc\tstart\tMarovendiService\n"
    calls = filter_record.read_text().splitlines()
    assert calls[0] == "WriteFireWall\t0"
    # The protection task may not have run yet when the process ends: background tasks end
    # with the process. A stop with no mode running calls no library stop.
    assert set(calls[1:]) <= {"ProtectFireWall"}


def test_non_numeric_port_reads_as_zero(engine_dir, tool_env, ns):
    env, _, _ = tool_env
    done = run_until_quit(ns, [str(engine_dir / "engine"), "x", "5001", "T"], engine_dir, env,
                          "T")
    assert done.returncode == 0, done.stderr
    assert any("UI port 0, engine port 5001" in line for line in log_lines(engine_dir))


def test_options_in_front_take_the_argument_positions(engine_dir, tool_env, ns):
    env, _, _ = tool_env
    # "debug" stands where the engine port is read: 0, a port the system picks. "5000" is the
    # local token.
    done = run_until_quit(ns, [str(engine_dir / "engine"), "-loglevel", "debug", "5000", "5001",
                               "T"], engine_dir, env, "5000")
    assert done.returncode == 0, done.stderr
    lines = log_lines(engine_dir)
    assert any("UI port 0, engine port 0" in line for line in lines)
    # The level is "error" after start-up all the same: no debug line can follow the last info.
    levels = [re.match(LOG_LINE, line).group(2) for line in lines]
    last_info = max(i for i, level in enumerate(levels) if level == "INFO ")
    assert all(level == "ERROR" for level in levels[last_info + 1:])


def test_missing_filter_library_aborts_start_up(engine_dir, tool_env):
    env, _, _ = tool_env
    (engine_dir / "proxy.dll").unlink()
    done = run([str(engine_dir / "engine"), "5000", "5001", "T"], engine_dir, env)
    assert done.returncode == 1
    assert done.stderr.startswith("Failed to load proxy.dll: ")
    assert str(engine_dir / "proxy.dll") in done.stderr
    lines = log_lines(engine_dir)
    assert any("[ERROR]" in line and "Failed to load proxy.dll" in line for line in lines)
    assert not any("UI port" in line for line in lines), "nothing else runs"


def test_started_through_search_path_still_uses_its_own_directory(engine_dir, tool_env, tmp_path,
                                                                  ns):
    env, _, _ = tool_env
    env["PATH"] = f"{engine_dir}:{env['PATH']}"
    elsewhere = tmp_path / "cwd2"
    elsewhere.mkdir()
    done = run_until_quit(ns, ["engine", "5000", "5001", "T"], elsewhere, env, "T")
    assert done.returncode == 0, done.stderr
    assert (engine_dir / "proxy.log").exists()
    assert not (elsewhere / "proxy.log").exists()


def test_unknown_log_level_ends_with_status_1_and_fatal_line(engine_dir, tool_env):
    env, _, _ = tool_env
    done = run([str(engine_dir / "engine"), "-loglevel", "verbose", "5000", "5001", "T"],
               engine_dir, env)
    assert done.returncode == 1
    assert re.search(r"\[FATAL\] \(default(\[[^\]]+\])?\): Unknown loglevel verbose", done.stdout)
