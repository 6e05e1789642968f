"""The engine's adapter bring-up on a real kernel: the preferred adapter and the TAP fallback,
each brought up by tests/tools/adapter_probe inside a network namespace made for the test."""
import os
import re
import select
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import BUILD, require_e2e_or_skip

PROBE = BUILD / "tests" / "tools" / "adapter_probe"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=20, **kwargs)


@pytest.fixture
def netns():
    """A network namespace of the test's own, deleted at the end whatever happens."""
    if os.geteuid() != 0:
        require_e2e_or_skip("needs root to create network namespaces and TUN devices")
    if not os.path.exists("/dev/net/tun"):
        require_e2e_or_skip("no /dev/net/tun on this machine")
    if shutil.which("ip") is None:
        require_e2e_or_skip("no ip command (iproute2)")
    if not PROBE.exists():
        pytest.fail(f"build the project first; missing: {PROBE}")
    name = f"maro-adapter-{uuid.uuid4().hex[:10]}"
    made = run(["ip", "netns", "add", name])
    if made.returncode != 0:
        require_e2e_or_skip(f"cannot create a network namespace: {made.stderr.strip()}")
    try:
        yield name
    finally:
        run(["ip", "netns", "delete", name])


def in_netns(netns, *args):
    done = run(["ip", "netns", "exec", netns, *args])
    assert done.returncode == 0, f"{args}: {done.stderr}"
    return done.stdout


class Probe:
    """adapter_probe running in the namespace, spoken to one line at a time."""

    def __init__(self, netns, mode, registry_dir):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", netns, str(PROBE), mode, str(registry_dir)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pending = b""
        self.seen = []

    def expect(self, prefix, timeout=10):
        """The next line of the probe, which must start with prefix."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            assert left > 0, f"no line from the probe within {timeout} s; so far: {self.seen}"
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                assert chunk, f"the probe ended early; so far: {self.seen}; log: {self.log()}"
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        text = line.decode()
        self.seen.append(text)
        assert text.startswith(prefix), f"expected {prefix!r}, got {text!r}; log: {self.log()}"
        return text

    def say(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self):
        status = self.proc.wait(timeout=10)
        assert status == 0, f"probe status {status}; lines: {self.seen}; log: {self.log()}"
        return self.log()

    def log(self):
        if self.proc.poll() is None:
            return "(still running)"
        return self.proc.stderr.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


def link(netns, device):
    """`ip -d link show` of the device: its MTU and whether it is up."""
    text = in_netns(netns, "ip", "-d", "link", "show", "dev", device)
    mtu = int(re.search(r"\bmtu (\d+)", text).group(1))
    flags = re.search(r"<([^>]*)>", text).group(1).split(",")
    return text, mtu, flags


def test_preferred_adapter_carries_packets_and_close_wakes_the_reader(netns, tmp_path):
    probe = Probe(netns, "preferred", tmp_path / "registry")
    try:
        probe.expect("up preferred")
        text, mtu, flags = link(netns, "QVTUN")
        assert "tun" in text, text
        assert mtu == 1500, text
        assert "UP" in flags, text
        in_netns(netns, "ip", "addr", "add", "13.0.0.1/24", "dev", "QVTUN")
        probe.say("go 13.0.0.1 13.0.0.2")
        probe.expect("echo ok")
        probe.expect("close ok")
        probe.expect("marker -")  # the registry is not touched
        probe.expect("done")
        log = probe.finish()
    finally:
        probe.stop()
    assert "creating device: QVTUN" in log
    assert "created device: TUN device QVTUN" in log
    assert "set QVTAP" not in log
    # Closing the device removed it.
    assert run(["ip", "netns", "exec", netns, "ip", "link", "show", "dev", "QVTUN"]).returncode != 0


def test_without_wintun_the_tap_adapter_is_claimed_addressed_and_carries_packets(netns, tmp_path):
    probe = Probe(netns, "tap", tmp_path / "registry")
    try:
        probe.expect("bridge NotifyDriverTapUp maro-tap0")
        probe.expect("up tap")
        addresses = in_netns(netns, "ip", "-4", "addr", "show", "dev", "maro-tap0")
        assert "inet 12.0.0.1/24" in addresses, addresses
        _, _, flags = link(netns, "maro-tap0")
        assert "UP" in flags
        probe.say("go 12.0.0.1 12.0.0.2")
        probe.expect("echo ok")
        probe.expect("close ok")
        probe.expect("marker QVTAP")
        probe.expect("done")
        log = probe.finish()
    finally:
        probe.stop()
    assert "Unable to load library wintun.dll" in log
    assert "set QVTAP" in log
    assert log.index("wintun.dll") < log.index("set QVTAP")
