"""The engine's data plane on a real TUN adapter in a namespace of the test's own: redirected TCP
flows reach the local listener with their real destination and come back intact, the listener
moves when its port is taken, the UDP queue drops what it cannot hold, and quit ends it all."""
import json
import re
import pathlib
import socket
import subprocess
import time

import pytest

from conftest import BUILD
from netns import Netns

LAB = BUILD / "tests" / "tools" / "dataplane_lab"
CONTROL_PORT = 5001

CLIENT = r"""
import socket, sys, threading
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
data = bytes(range(256)) * int(sys.argv[3])
def send():
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
sender = threading.Thread(target=send)
sender.start()
got = bytearray()
while chunk := s.recv(1 << 20):
    got += chunk
sender.join()
print("same" if got == data else f"different {len(got)} of {len(data)}")
"""

HOLD_PORT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", int(sys.argv[1])))
s.listen()
print("holding", flush=True)
time.sleep(30)
"""

SEND_UDP = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for n in range(int(sys.argv[3])):
    s.sendto(b"datagram %d" % n, (sys.argv[1], int(sys.argv[2])))
"""


class Lab:
    """dataplane_lab in a namespace, with the adapter addressed and protected routes into it."""

    def __init__(self, ns, tmp_path, extra=()):
        self.ns = ns
        self.log = tmp_path / "lab.log"
        self.out = tmp_path / "lab.out"
        self.proc = ns.popen([str(LAB), "--control-port", str(CONTROL_PORT), "--log", str(self.log),
                              "--registry", str(tmp_path), *extra],
                             stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        self._wait(lambda: ns.run(["ip", "link", "show", "QVTUN"], check=False).returncode == 0,
                   "the adapter did not appear")
        for args in (["ip", "addr", "add", "13.0.0.1/24", "dev", "QVTUN"],
                     ["ip", "-6", "addr", "add", "::13.0.0.1/128", "dev", "QVTUN"],
                     ["ip", "route", "add", "10.1.0.0/16", "dev", "QVTUN"],
                     ["ip", "-6", "route", "add", "2001:db8:100::/64", "dev", "QVTUN"]):
            ns.run(args)

    def _wait(self, predicate, what, seconds=5.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if predicate():
                return
            assert self.proc.poll() is None, f"lab ended early: {self.output()}"
            time.sleep(0.05)
        raise AssertionError(what)

    def output(self):
        return self.out.read_text() if self.out.exists() else ""

    def log_text(self):
        return self.log.read_text() if self.log.exists() else ""

    def python(self, script, *args, timeout=30):
        return self.ns.run(["/usr/bin/python3", "-c", script, *map(str, args)], timeout=timeout)

    def quit(self):
        body = json.dumps({"action": "quit"})
        return self.ns.run(["curl", "-s", "-m", "5", "-X", "POST", "-d", body,
                            f"http://127.0.0.1:{CONTROL_PORT}/"], check=False)

    def close(self):
        if self.proc.poll() is None:
            self.quit()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def lab_ns():
    with Netns("maro-dp") as ns:
        yield ns


def checksum_errors(ns):
    counters = ns.nstat()
    return {k: v for k, v in counters.items() if "CsumErrors" in k and v}


def largest_read(log):
    return max((int(n) for n in re.findall(r"\]\): read (\d+)$", log, re.M)), default=0)


# With offloads (the default) the kernel hands over large segments; when it refuses them the
# adapter falls back to one plain packet per read. Either way every byte arrives intact.
@pytest.mark.parametrize("offloads", ["on", "refused"])
def test_redirected_flows_reach_the_listener_with_their_real_destination(lab_ns, tmp_path, offloads):
    lab = Lab(lab_ns, tmp_path, ["--tun-offloads", "refused"] if offloads == "refused" else [])
    try:
        for address in ("10.1.2.3", "2001:db8:100::5"):
            result = lab.python(CLIENT, address, 443, 4)
            assert result.stdout.strip() == "same", result.stderr
        # A large transfer crosses the converter segment by segment, both ways.
        assert lab.python(CLIENT, "10.1.7.7", 8443, 256 * 1024, timeout=120).stdout.strip() == "same"
        out = lab.output()
        assert "tcp 10.1.2.3:443 PROXY" in out
        assert "tcp [2001:db8:100::5]:443 PROXY" in out
        assert "tcp 10.1.7.7:8443 PROXY" in out
        assert checksum_errors(lab_ns) == {}, "the kernel dropped rewritten segments"
        log = lab.log_text()
        if offloads == "on":
            assert "created device: TUN device QVTUN (offloads: csum tso4 tso6" in log
            assert largest_read(log) > 16000, "no large segment was read"
        else:
            assert "created device: TUN device QVTUN (no offloads: TUNSETOFFLOAD: Invalid argument)" in log
            assert 0 < largest_read(log) <= 1500
    finally:
        lab.close()


def test_listener_moves_down_when_its_port_is_taken(lab_ns, tmp_path):
    holder = lab_ns.popen(["/usr/bin/python3", "-c", HOLD_PORT, "18080"], stdout=subprocess.PIPE,
                          text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        lab = Lab(lab_ns, tmp_path)
        try:
            assert lab.python(CLIENT, "10.1.2.3", 80, 1).stdout.strip() == "same"
            assert "selecting port 18079" in lab.log_text()
            assert "tcp 10.1.2.3:80 PROXY" in lab.output()
        finally:
            lab.close()
    finally:
        holder.kill()
        holder.wait()


def test_full_udp_queue_drops_the_packet_it_cannot_hold(lab_ns, tmp_path):
    release = tmp_path / "release"
    lab = Lab(lab_ns, tmp_path, ["--udp-block", str(release)])
    try:
        lab.python(SEND_UDP, "10.1.2.3", 53, 1)
        lab._wait(lambda: "udp 10.1.2.3:53" in lab.output(), "the UDP consumer got nothing")
        lab.python(SEND_UDP, "10.1.2.3", 53, 101)
        lab._wait(lambda: lab.log_text().count("got udp pkt") >= 102, "packets did not arrive")
        # The last one waits a few milliseconds for room before it is dropped.
        lab._wait(lambda: "ignore udp pkt for channel is full" in lab.log_text(), "no drop line")
        assert lab.log_text().count("ignore udp pkt for channel is full") == 1
        release.touch()
        lab._wait(lambda: lab.output().count("udp 10.1.2.3:53") == 101, "queued packets lost")
    finally:
        release.touch()
        lab.close()


def test_quit_stops_server_listeners_converter_and_adapter_within_a_second(lab_ns, tmp_path):
    lab = Lab(lab_ns, tmp_path)
    assert lab.python(CLIENT, "10.1.2.3", 443, 1).stdout.strip() == "same"
    started = time.monotonic()
    lab.quit()
    assert lab.proc.wait(5) == 0
    assert time.monotonic() - started < 1.0
    refused = lab_ns.run(["curl", "-s", "-m", "2", f"http://127.0.0.1:{CONTROL_PORT}/"], check=False)
    assert refused.returncode == 7, "the control server must be gone"
    assert lab_ns.run(["ip", "link", "show", "QVTUN"], check=False).returncode != 0
    log = lab.log_text()
    # The control server's own last line may not make it: the process ends without waiting for
    # its background tasks. That nothing listens any more is checked above.
    for line in ("closed by bridge", "user cancel", "close converter listenter gracefully"):
        assert line in log, line
