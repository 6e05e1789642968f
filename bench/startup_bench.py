#!/usr/bin/python3
"""Start-up benchmark: the engine started as the UI starts it, the Linux build beside the
Windows x64 build under wine64, in one run.

For each start it measures, from the moment the process is spawned:
  enginestart   the engine's "/enginestart" post arriving at a lab UI;
  alive         the first "alive" that maroctl gets answered on the engine's control port;
then ends the engine with maroctl's quit. The Linux engine runs in a network namespace of its own
(it brings its TUN adapter up there); the Windows engine runs on this host's loopback (Wine's
sockets live in its server, outside any namespace) and finds no adapter, so the lab UI holds its
"/driver" post while the engine is measured. Wine's server is kept running between the Windows
starts; the first Windows start (the server's own start-up) is reported apart.

Figures are reported, never asserted. Usage: bench/startup_bench.py [--runs N]   (as root)
"""
import argparse
import json
import os
import pathlib
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
os.environ.setdefault("MARO_BUILD_DIR", str(ROOT / "build" / "dev"))

from netns import Netns  # noqa: E402

LINUX_BUILD = ROOT / "build" / "dev"
WIN_BUILD = ROOT / "build" / "win64"
MAROCTL = LINUX_BUILD / "src" / "maroctl"
WINE = ROOT / "scripts" / "wine"
TOKEN = "startup-bench-token"
DEADLINE = 60


def wait_for(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.005)


class Ui:
    """The lab UI, recording posts; in a namespace when one is given."""

    def __init__(self, directory, ns=None, hold_driver=0):
        self.record = directory / "ui.jsonl"
        out = directory / "ui.out"
        args = [sys.executable, "-m", "lab.peers.ui", "--listen", "127.0.0.1:0", "--token", TOKEN,
                "--record", str(self.record), "--lifetime", "600"]
        if hold_driver:
            args += ["--stall", str(hold_driver), "--stall-path", "/driver"]
        with open(out, "w") as sink:
            self.proc = (ns.popen(args, cwd=ROOT, stdout=sink, stderr=subprocess.STDOUT) if ns
                         else subprocess.Popen(args, cwd=ROOT, stdout=sink,
                                               stderr=subprocess.STDOUT))
        found = wait_for(lambda: re.search(r"service=ui address=127\.0\.0\.1:(\d+)",
                                           out.read_text()), "the lab UI")
        self.port = int(found.group(1))

    def posts(self):
        if not self.record.exists():
            return []
        return [json.loads(line) for line in self.record.read_text().splitlines() if line]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def one_start(argv, cwd, env, ui, port, wrap=lambda a: a):
    """Seconds to "/enginestart" and to the first answered "alive"; the engine is then quit."""
    before = len(ui.posts())
    spawned_wall, spawned = time.time(), time.monotonic()
    proc = subprocess.Popen(wrap(argv), cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    ctl = wrap([str(MAROCTL), "--port", str(port), "--token", TOKEN, "--timeout", "1"])
    try:
        alive = wait_for(lambda: (subprocess.run([*ctl, "alive"], capture_output=True).returncode
                                  == 0 and time.monotonic()), "alive")
        post = wait_for(lambda: next((p for p in ui.posts()[before:]
                                      if p["path"] == "/enginestart"), None), "/enginestart")
        subprocess.run([*ctl, "quit"], capture_output=True)
        proc.wait(DEADLINE)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return post["time"] - spawned_wall, alive - spawned


def linux_runs(runs, directory):
    install = directory / "linux"
    install.mkdir()
    shutil.copy2(LINUX_BUILD / "src" / "engine", install / "engine")
    shutil.copy2(LINUX_BUILD / "tests" / "doubles" / "recorder" / "proxy.dll", install / "proxy.dll")
    tools = directory / "tools"
    tools.mkdir()
    for name in ("sc", "cmd"):  # the service start at start-up: recorded, nothing run
        (tools / name).write_text("#!/bin/sh\nexit 0\n")
        (tools / name).chmod(0o755)
    env = dict(os.environ, PATH=f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}",
               MAROVENDI_REGISTRY_ROOT=str(directory / "registry"),
               MARO_FILTER_RECORD=str(directory / "filter-linux.log"))
    figures = []
    with Netns(f"maro-bench{os.getpid()}") as ns:
        ui = Ui(directory, ns)
        try:
            for _ in range(runs):
                port = free_port()
                figures.append(one_start([str(install / "engine"), str(ui.port), str(port), TOKEN],
                                         install, env, ui, port, wrap=ns.cmd))
        finally:
            ui.stop()
    return figures


def windows_runs(runs, directory):
    install = directory / "windows"
    install.mkdir()
    shutil.copy2(WIN_BUILD / "src" / "engine.exe", install / "engine.exe")
    shutil.copy2(WIN_BUILD / "tests" / "doubles" / "recorder" / "proxy.dll", install / "proxy.dll")
    subprocess.run([str(WINE), "cmd", "/c", "exit"], check=True, capture_output=True)  # the prefix
    prefix = subprocess.run([str(WINE), "--prefix"], capture_output=True, text=True).stdout.strip()
    wineserver = "/usr/lib/wine/wineserver"
    env = dict(os.environ, WINEPREFIX=prefix, MARO_FILTER_RECORD="Z:" + str(
        directory / "filter-windows.log").replace("/", "\\"))
    windir = directory / "ui-windows"
    windir.mkdir()
    ui = Ui(windir, hold_driver=3)
    figures = []
    try:
        subprocess.run([wineserver, "-k"], env=env, capture_output=True)
        subprocess.run([wineserver, "-w"], env=env, capture_output=True)
        for _ in range(runs + 1):
            port = free_port()
            figures.append(one_start([str(WINE), str(install / "engine.exe"), str(ui.port),
                                      str(port), TOKEN], install, env, ui, port))
            if len(figures) == 1:  # Wine's server stays up for the following starts
                subprocess.run([wineserver, "-w"], env=env, capture_output=True)
                # It stays in the background: nothing may wait for its output.
                subprocess.run([wineserver, "-p"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    finally:
        subprocess.run([wineserver, "-k"], env=env, capture_output=True)
        ui.stop()
    return figures[0], figures[1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    for needed in (LINUX_BUILD / "src" / "engine", MAROCTL, WIN_BUILD / "src" / "engine.exe",
                   WIN_BUILD / "tests" / "doubles" / "recorder" / "proxy.dll"):
        if not needed.exists():
            sys.exit(f"startup bench: {needed} is missing (scripts/build dev; scripts/build win64)")
    with tempfile.TemporaryDirectory(prefix="maro-startup-") as tmp:
        directory = pathlib.Path(tmp)
        linux = linux_runs(args.runs, directory)
        first, windows = windows_runs(args.runs, directory)
    print(f"\nengine start-up, median of {args.runs} starts each (seconds from spawn)")
    print(f"{'':<26} {'/enginestart':>12} {'alive':>8}")
    rows = [("Linux (namespace)", linux), ("Windows x64 under wine64", windows)]
    medians = {}
    for name, figures in rows:
        medians[name] = [statistics.median(f[i] for f in figures) for i in (0, 1)]
        print(f"{name:<26} {medians[name][0]:>12.3f} {medians[name][1]:>8.3f}")
    ratio = [w / l for w, l in zip(medians[rows[1][0]], medians[rows[0][0]])]
    print(f"{'wine64 / Linux':<26} {ratio[0]:>11.1f}x {ratio[1]:>7.1f}x")
    print(f"first Windows start (Wine's server starting too): /enginestart {first[0]:.3f} s, "
          f"alive {first[1]:.3f} s")


if __name__ == "__main__":
    main()
