"""The global TCP relay end to end: a connection that reaches the engine's listener without passing
the adapter (as the filter library diverts them in global mode) goes through the engine's global
relay, as an opening message and CRC frames keyed by the user token, to the lab's global gateway,
which checks every byte before the application behind it sees the data."""
import re
import time

import pytest

from netns import Netns
from test_dataplane import CLIENT, Lab
from test_tcp_relay import Peer

USER_TOKEN, DEVICE = "global-token-016", "dev-0001"
GATEWAY = "127.0.0.1:8444"


class GlobalLab:
    """The application, the global gateway and dataplane_lab in one namespace; every diverted
    connection has the real destination `transparent`."""

    def __init__(self, ns, tmp_path, transparent):
        self.ns = ns
        self.app = Peer(ns, tmp_path, "app_server",
                        ["--http", "127.0.0.1:8080", "--echo", "127.0.0.1:7007"])
        self.gateway = Peer(ns, tmp_path, "global_gateway", [
            "--listen", GATEWAY, "--user-token", USER_TOKEN, "--device-id", DEVICE,
            "--route", "203.0.113.0/24=127.0.0.1"])
        self.lab = Lab(ns, tmp_path, ["--transparent", transparent, "--global-gateway", GATEWAY,
                                      "--user-token", USER_TOKEN, "--device-id", DEVICE])
        self.port = self._listener_port()

    def _listener_port(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            ports = re.findall(r"selecting port (\d+)", self.lab.log_text())
            if ports:
                return int(ports[-1])
            time.sleep(0.05)
        raise AssertionError(f"the listener did not start: {self.lab.log_text()}")

    def wait_gateway(self, text, seconds=5.0):
        deadline = time.monotonic() + seconds
        while text not in self.gateway.text() and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.gateway.text()

    def close(self):
        self.lab.close()
        self.gateway.stop()
        self.app.stop()


@pytest.fixture
def global_lab(tmp_path):
    labs = []
    with Netns("maro-global") as ns:
        def make(transparent):
            labs.append(GlobalLab(ns, tmp_path, transparent))
            return labs[-1]
        try:
            yield make
        finally:
            for lab in labs:
                lab.close()


def test_diverted_connection_gets_its_page_through_the_global_gateway(global_lab):
    lab = global_lab("203.0.113.7:8080")
    page = lab.ns.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{lab.port}/"])
    assert "lab application" in page.stdout, (page.stderr, lab.gateway.text(), lab.lab.log_text())
    record = lab.wait_gateway("end direction=client->app")
    assert "checked" in record and "dst=203.0.113.7:8080" in record, record
    assert f"src=127.0.0.1:{lab.port}" in record, record
    assert "rejected" not in record, record
    log = lab.lab.log_text()
    assert f"got gateway: {GATEWAY}" in log
    assert "raw 203.0.113.7" not in lab.lab.output(), "the lab's echo stand-in was used"
    assert USER_TOKEN not in log


def test_half_closing_client_gets_its_whole_echo_and_every_frame_passes(global_lab):
    lab = global_lab("203.0.113.7:7007")
    # 256 KiB in many chunks, each one its own CRC frame; the client ends its side at once and
    # still reads the full echo.
    result = lab.lab.python(CLIENT, "127.0.0.1", lab.port, 1024, timeout=60)
    assert result.stdout.strip() == "same", (result.stderr, lab.gateway.text())
    record = lab.wait_gateway("end direction=client->app")
    assert "end direction=client->app bytes=262144" in record, record
    assert "rejected" not in record, record
    deadline = time.monotonic() + 5
    while "bytes written to client" not in lab.lab.log_text() and time.monotonic() < deadline:
        time.sleep(0.05)
    log = lab.lab.log_text()
    assert "262144 bytes written to client" in log, log
    assert "connection reset?" not in log
