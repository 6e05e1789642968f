"""Gateways that vanish: the application relay's gateway sits in a namespace of its own behind a veth
pair, and the test cuts that link (the gateway's end of the pair goes down), so nothing answers and
nothing resets. A flow whose gateway went silent is found by keep-alive (or, with data in flight,
by the unacknowledged-data limit) and closed; a handshake with a gateway that never answers ends at
its deadline, or when the data plane stops. The relays' timings are shortened for the test
(keep-alive 2 s idle, 1 s apart, 2 probes: a dead gateway is found after about 4 s)."""
import subprocess
import time

import pytest

from netns import Netns
from test_dataplane import Lab
from test_tcp_relay import APP_TOKEN, DEVICE, USER, USER_TOKEN, Peer, make_pki

PC_ADDR, GW_ADDR = "198.51.100.1", "198.51.100.2"
GATEWAY = f"{GW_ADDR}:8443"
SILENT_GATEWAY = f"{GW_ADDR}:8445"
KEEPALIVE = "2,1,2"
FOUND_WITHIN = 12.0  # seconds; about 4 s by the timings above, 6 s with data in flight

# Echoes one message through the relay, waits for the test's "go" (the link is cut by then),
# optionally sends more, then reports how the connection ended and after how long.
HOLD_CLIENT = r"""
import socket, sys, time
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10)
s.sendall(b"hello")
got = b""
while len(got) < 5:
    chunk = s.recv(64)
    if not chunk:
        break
    got += chunk
print("echoed" if got == b"hello" else f"bad {got!r}", flush=True)
sys.stdin.readline()
if sys.argv[3] == "send":
    s.sendall(b"more")
s.settimeout(float(sys.argv[4]))
start = time.monotonic()
try:
    rest = s.recv(64)
    how = "ended" if not rest else f"data {rest!r}"
except ConnectionResetError:
    how = "reset"
except socket.timeout:
    how = "still-open"
print(how, round(time.monotonic() - start, 1), flush=True)
"""

# Accepts connections and never says a word: a TLS handshake with it never finishes.
SILENT_SERVER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen()
print("ready", flush=True)
held = []
s.settimeout(1)
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
"""


class TwoNamespaces:
    """The engine's namespace and the gateway's, joined by a veth pair named inside them."""

    def __init__(self, pc, gw):
        self.pc, self.gw = pc, gw
        pc.run(["ip", "link", "add", "vlive0", "type", "veth", "peer", "name", "vlive1",
                "netns", gw.name])
        pc.run(["ip", "addr", "add", f"{PC_ADDR}/24", "dev", "vlive0"])
        gw.run(["ip", "addr", "add", f"{GW_ADDR}/24", "dev", "vlive1"])
        pc.run(["ip", "link", "set", "vlive0", "up"])
        gw.run(["ip", "link", "set", "vlive1", "up"])
        deadline = time.monotonic() + 5
        while "LOWER_UP" not in pc.run(["ip", "link", "show", "vlive0"]).stdout:
            assert time.monotonic() < deadline, "the veth pair did not come up"
            time.sleep(0.05)

    def cut(self):
        """The gateway's side goes down: the engine's packets are dropped, unanswered."""
        self.gw.run(["ip", "link", "set", "vlive1", "down"])


@pytest.fixture
def namespaces():
    with Netns("maro-live-pc") as pc, Netns("maro-live-gw") as gw:
        yield TwoNamespaces(pc, gw)


@pytest.fixture
def gateway_lab(namespaces, tmp_path):
    pc, gw = namespaces.pc, namespaces.gw
    make_pki(tmp_path, GW_ADDR)
    app = Peer(gw, tmp_path, "app_server", ["--echo", "127.0.0.1:7007"])
    gateway = Peer(gw, tmp_path, "app_gateway", [
        "--listen", GATEWAY, "--cert", str(tmp_path / "gw.pem"), "--key", str(tmp_path / "gw.key"),
        "--app-token", APP_TOKEN, "--user-token", USER_TOKEN, "--user-name", USER,
        "--device-id", DEVICE, "--route", "10.1.0.0/16=127.0.0.1"])
    lab = Lab(pc, tmp_path, ["--gateway", GATEWAY, "--ca-file", str(tmp_path / "ca.pem"),
                             "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
                             "--user-name", USER, "--device-id", DEVICE, "--keepalive", KEEPALIVE])
    try:
        yield namespaces, lab, gateway
    finally:
        lab.close()
        gateway.stop()
        app.stop()


@pytest.mark.parametrize("after_cut", ["idle", "send"])
def test_flow_of_a_gateway_that_went_silent_is_closed(gateway_lab, after_cut):
    namespaces, lab, gateway = gateway_lab
    client = namespaces.pc.popen(["/usr/bin/python3", "-c", HOLD_CLIENT, "10.1.2.3", "7007",
                                  after_cut, "30"],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert client.stdout.readline().strip() == "echoed", (gateway.text(), lab.log_text())
        namespaces.cut()
        client.stdin.write("go\n")
        client.stdin.flush()
        how, after = client.stdout.readline().split()
    finally:
        client.kill()
        client.wait()
    assert how in ("ended", "reset"), lab.log_text()
    assert float(after) < FOUND_WITHIN, lab.log_text()
    log = lab.log_text()
    # Idle, keep-alive finds the gateway gone; with data in flight, the limit on unacknowledged
    # data does, and the kernel may name the missing neighbour instead.
    assert "Connection timed out" in log or "No route to host" in log, log
    assert "connection close, " in log


def test_handshake_with_a_silent_gateway_ends_at_its_deadline(namespaces, tmp_path):
    pc, gw = namespaces.pc, namespaces.gw
    make_pki(tmp_path, GW_ADDR)
    silent = gw.popen(["/usr/bin/python3", "-c", SILENT_SERVER, GW_ADDR, "8445"],
                      stdout=subprocess.PIPE, text=True)
    lab = None
    try:
        assert silent.stdout.readline().strip() == "ready"
        lab = Lab(pc, tmp_path, ["--gateway", SILENT_GATEWAY, "--ca-file", str(tmp_path / "ca.pem"),
                                 "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
                                 "--user-name", USER, "--device-id", DEVICE,
                                 "--handshake-timeout", "1000"])
        started = time.monotonic()
        done = pc.run(["curl", "-s", "-m", "20", "http://10.1.2.3:8080/"], check=False, timeout=30)
        elapsed = time.monotonic() - started
        # Closed without a reply (52), or reset with the request unread (56).
        assert done.returncode in (52, 56), (done.returncode, lab.log_text())
        assert 0.9 < elapsed < 5, elapsed
        assert f"tls handshake with {SILENT_GATEWAY}: i/o timeout" in lab.log_text()
    finally:
        if lab:
            lab.close()
        silent.kill()
        silent.wait()


def test_quit_ends_a_pending_handshake(namespaces, tmp_path):
    pc, gw = namespaces.pc, namespaces.gw
    make_pki(tmp_path, GW_ADDR)
    silent = gw.popen(["/usr/bin/python3", "-c", SILENT_SERVER, GW_ADDR, "8445"],
                      stdout=subprocess.PIPE, text=True)
    holders = [silent]
    lab = None
    try:
        assert silent.stdout.readline().strip() == "ready"
        # The production deadline: only the data plane's stop can end the handshake early.
        lab = Lab(pc, tmp_path, ["--gateway", SILENT_GATEWAY, "--ca-file", str(tmp_path / "ca.pem"),
                                 "--app-token", APP_TOKEN, "--user-token", USER_TOKEN,
                                 "--user-name", USER, "--device-id", DEVICE])
        curl = pc.popen(["curl", "-s", "-m", "20", "http://10.1.2.3:8080/"])
        holders.append(curl)
        lab._wait(lambda: "src addr" in lab.log_text() or "proxy address" in lab.log_text(),
                  "the relay did not start dialing")
        time.sleep(0.3)
        started = time.monotonic()
        lab.quit()
        assert lab.proc.wait(5) == 0
        assert time.monotonic() - started < 3
        assert "context canceled" in lab.log_text(), lab.log_text()
        assert "i/o timeout" not in lab.log_text()
    finally:
        if lab:
            lab.close()
        # curl's connection went with the adapter: nothing will ever end it but its own limit.
        for process in holders:
            process.kill()
            process.wait()
